#include "devctl/cable.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "devctl/target.h"

namespace strandel::devctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr size_t kMaxFrame = 16u << 20;
constexpr size_t kMaxShownOutput = 4096;
// devctl's own compressor (with --deflate) only sees small frames: pings,
// welcomes, confirmations and the commands a person types. The least memory
// level (512-byte hash table and symbol buffer instead of 4 KiB each) and
// the fastest level do as well there as the library's defaults, and save
// 3 KiB a session. Most of what compression costs a session (about 120 KiB
// in a fleet of a thousand) is the 32 KiB window: the compressor's, with its
// 64 KiB match chains cleared for every message, and the inflater's. It
// stays as the device offered it: a smaller server window (9 bits saves
// 72 KiB a session) would also shrink the device's inflater, and its
// figures would no longer be those it has against a server that takes its
// offer as made.
constexpr int kDeflateMemLevel = 1;
constexpr int kDeflateLevel = 1;

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// The client certificate's common name, or empty.
std::string PeerCommonName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "";
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string Shorten(std::string text) {
  if (text.size() <= kMaxShownOutput) return text;
  const size_t total = text.size();
  text.resize(kMaxShownOutput);
  return text + "… (" + std::to_string(total) + " bytes)";
}

std::string DecodeOutput(std::string_view encoded) {
  auto raw = base::Base64Decode(encoded);
  if (!raw) return "<not base64: " + raw.error().Message() + ">";
  auto text = base::ZlibDecompress(*raw);
  if (!text) return "<not zlib: " + text.error().Message() + ">";
  return *text;
}

std::string ValueText(const json::Value* v) {
  if (v == nullptr) return "null";
  if (v->is_string()) return std::string(v->as_string());
  return json::Write(*v);
}

}  // namespace

std::vector<std::string> DescribePayload(std::string_view device, std::string_view data) {
  std::vector<std::string> lines;
  auto doc = json::Parse(data);
  if (!doc || !doc->is_object()) {
    lines.push_back("report " + std::string(device) + ": data is not a JSON object");
    return lines;
  }
  const auto& obj = doc->as_object();
  const std::string action = ValueText(json::Find(obj, "action"));
  if (action == "batch_ingest") {
    const json::Value* batch = json::Find(obj, "batch_data");
    if (batch == nullptr || !batch->is_array()) {
      lines.push_back("ingest " + std::string(device) + ": batch_data is not a list");
      return lines;
    }
    for (const auto& item : batch->as_array()) {
      if (!item.is_object()) continue;
      const auto& it = item.as_object();
      const json::Value* out = json::Find(it, "output");
      const std::string output =
          out != nullptr && out->is_string() ? DecodeOutput(out->as_string()) : ValueText(out);
      lines.push_back("ingest " + std::string(device) + " " + ValueText(json::Find(it, "command")) + " [" +
                      ValueText(json::Find(it, "shell")) +
                      "] exit=" + ValueText(json::Find(it, "exit_code")) + ": " + Shorten(output));
    }
    return lines;
  }
  if (action == "shell_command_output") {
    lines.push_back("shell_output " + std::string(device) + " uuid=" + ValueText(json::Find(obj, "uuid")) +
                    " command=" + Quoted(ValueText(json::Find(obj, "command"))) +
                    " exit=" + ValueText(json::Find(obj, "exit_code")) + ": " +
                    Shorten(ValueText(json::Find(obj, "output"))));
    return lines;
  }
  lines.push_back("report " + std::string(device) + " action=" + action);
  return lines;
}

// ---------------------------------------------------------------------------

class CableSession;

struct CableServer::Hub {
  CableOptions options;
  Printer print;
  asio::io_context* ioc = nullptr;
  Stats ownStats;          // used when options.stats is none
  Stats* stats = nullptr;  // io thread only
  std::mutex mu;           // guards options' counters, sessions and admission
  // By a number given in order of arrival, so listings keep that order; a
  // session removes itself when it goes, so nothing here is O(sessions)
  // per connection.
  std::map<uint64_t, std::weak_ptr<CableSession>> sessions;
  uint64_t nextSession = 0;
  std::deque<AdmissionAnswer> admission;
  int upgradesRefused = 0;

  // A line about one device: left out in quiet mode.
  void Print(const std::string& line) {
    if (print && !options.quiet) print(line);
  }
  // A reply to a control command, printed in every mode.
  void Reply(const std::string& line) {
    if (print) print(line);
  }
};

class CableSession : public std::enable_shared_from_this<CableSession> {
 public:
  CableSession(std::shared_ptr<CableServer::Hub> hub, TlsStream stream, std::string peer, uint64_t id)
      : hub_(std::move(hub)),
        ws_(std::move(stream)),
        timer_(ws_.get_executor()),
        peer_(std::move(peer)),
        id_(id) {}
  ~CableSession() {
    std::lock_guard lock(hub_->mu);
    hub_->sessions.erase(id_);
  }

  void Accept(const Request& req) {
    websocket::permessage_deflate pmd;
    pmd.server_enable = hub_->options.deflate;
    // Every message is compressed and inflated on its own, so no session
    // keeps a history between messages.
    pmd.server_no_context_takeover = true;
    pmd.client_no_context_takeover = true;
    pmd.memLevel = kDeflateMemLevel;
    pmd.compLevel = kDeflateLevel;
    ws_.set_option(pmd);
    ws_.read_message_max(kMaxFrame);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // The answer is the one place that tells what was agreed: the stream
    // keeps it to itself.
    ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
      res.set(http::field::server, "devctl");
      deflate_ =
          res[http::field::sec_websocket_extensions].find("permessage-deflate") != beast::string_view::npos;
    }));
    std::string offered(req[http::field::sec_websocket_extensions]);
    ws_.async_accept(req, [self = shared_from_this(), offered = std::move(offered)](beast::error_code ec) {
      if (ec) {
        ++self->hub_->stats->errors;
        return self->hub_->Print("upgrade failed " + self->peer_ + ": " + ec.message());
      }
      self->OnOpen(offered);
    });
  }

  const std::string& Device() const { return device_; }
  bool Subscribed() const { return subscribed_; }
  const std::string& Peer() const { return peer_; }

  // ---- called on the io thread ----
  void SendText(std::string text) {
    outbox_.push_back({std::move(text), 0, {}});
    if (outbox_.size() == 1) WriteNext();
  }
  void SendClose(uint16_t code, std::string reason) {
    outbox_.push_back({{}, code == 0 ? uint16_t{1000} : code, std::move(reason)});
    if (outbox_.size() == 1) WriteNext();
  }
  void Drop() {
    closed_ = true;
    Finish(false);
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    hub_->Print("dropped " + Name() + " (no close frame)");
  }
  void SendCommand(const std::string& message) {
    SendText("{\"identifier\":" + Quoted(identifier_) + ",\"message\":" + message + "}");
  }

 private:
  struct Out {
    std::string text;
    uint16_t closeCode;
    std::string reason;
  };

  std::string Name() const { return device_.empty() ? (cn_.empty() ? peer_ : cn_) : device_; }

  // The counters follow the session's state; once it has ended nothing
  // moves them again, whichever of the read, the close or a drop notices
  // the end first.
  void SetSubscribed(bool on) {
    if (!finished_ && on != subscribed_) {
      if (on) {
        ++hub_->stats->subscribed;
      } else {
        --hub_->stats->subscribed;
      }
    }
    subscribed_ = on;
  }
  void Finish(bool orderly) {
    if (finished_ || !opened_) return;
    SetSubscribed(false);
    finished_ = true;
    Stats& st = *hub_->stats;
    --st.connected;
    ++(orderly ? st.closed : st.dropped);
  }

  void OnOpen(const std::string& offered) {
    opened_ = true;
    ++hub_->stats->opened;
    ++hub_->stats->connected;
    cn_ = PeerCommonName(ws_.next_layer().native_handle());
    hub_->Print("connected " + peer_ + " cn=" + cn_ + " extensions_offered=" + Quoted(offered) +
                " deflate=" + (deflate_ ? "yes" : "no"));
    if (!hub_->options.noWelcome) SendText(R"({"type":"welcome"})");
    SchedulePing();
    Read();
  }

  void SchedulePing() {
    timer_.expires_after(hub_->options.pingInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->SendText("{\"type\":\"ping\",\"message\":" +
                     std::to_string(static_cast<long long>(std::time(nullptr))) + "}");
      self->SchedulePing();
    });
  }

  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnReadError(ec);
      std::string text = beast::buffers_to_string(self->buf_.data());
      // Given back after every message: a session sits idle between
      // reports, and a buffer kept at the size of its largest one cost 7 KiB
      // a session in a fleet of a thousand (11 KiB with compression).
      self->buf_.consume(self->buf_.size());
      self->buf_.shrink_to_fit();
      ++self->frames_;
      ++self->hub_->stats->frames;
      self->hub_->stats->bytes += text.size();
      const auto& o = self->hub_->options;
      if (o.dropAfterFrames > 0 && self->frames_ >= o.dropAfterFrames) {
        self->hub_->Print("frame " + self->Name() + " #" + std::to_string(self->frames_) + " not read (" +
                          std::to_string(text.size()) + " bytes)");
        return self->Drop();
      }
      self->OnFrame(text);
      if (o.stopReadingAfterFrames > 0 && self->frames_ >= o.stopReadingAfterFrames) {
        return self->hub_->Print("stopped reading " + self->Name() + " after " +
                                 std::to_string(self->frames_) + " frames");
      }
      if (!self->closed_) self->Read();
    });
  }

  void OnReadError(const beast::error_code& ec) {
    closed_ = true;
    Finish(ec == websocket::error::closed);
    timer_.cancel();
    if (ec == websocket::error::closed) {
      const auto& cr = ws_.reason();
      hub_->Print("closed " + Name() + " code=" + std::to_string(cr.code) +
                  " reason=" + Quoted(std::string(cr.reason.data(), cr.reason.size())));
    } else {
      hub_->Print("disconnected " + Name() + ": " + ec.message());
    }
  }

  void OnFrame(const std::string& text) {
    const bool quiet = hub_->options.quiet;
    if (!quiet) hub_->Print("frame " + Name() + " << " + text);
    auto doc = json::Parse(text);
    if (!doc || !doc->is_object()) return;
    const auto& obj = doc->as_object();
    const std::string command = ValueText(json::Find(obj, "command"));
    const json::Value* idv = json::Find(obj, "identifier");
    const std::string identifier = idv != nullptr && idv->is_string() ? std::string(idv->as_string()) : "";
    if (command == "subscribe") return OnSubscribe(identifier);
    if (command == "unsubscribe") {
      if (!hub_->options.commandOnUnsubscribe.empty() && subscribed_) {
        SendCommand(hub_->options.commandOnUnsubscribe);
        hub_->Print("pushed on unsubscribe " + Name());
      }
      SetSubscribed(false);
      return hub_->Print("unsubscribed " + Name());
    }
    // Decoding reports only serves the lines quiet mode leaves out.
    if (command == "message" && !quiet) {
      const json::Value* data = json::Find(obj, "data");
      if (data == nullptr || !data->is_string())
        return hub_->Print("report " + Name() + ": data is not a string");
      for (auto& line : DescribePayload(Name(), data->as_string())) hub_->Print(line);
    }
  }

  void OnSubscribe(const std::string& identifier) {
    std::string device;
    if (auto id = json::Parse(identifier); id && id->is_object()) {
      const json::Value* d = json::Find(id->as_object(), "device_id");
      if (d != nullptr && d->is_string()) device = std::string(d->as_string());
    }
    // A repeated subscription of the same identifier is ignored, as the
    // reference server does.
    if (subscribed_ && identifier == identifier_) return;
    const auto& o = hub_->options;
    if (device.empty() || o.rejectSubscription) {
      SendText("{\"identifier\":" + Quoted(identifier) + ",\"type\":\"reject_subscription\"}");
      ++hub_->stats->errors;
      return hub_->Print("rejected " + Name() + " identifier=" + identifier);
    }
    identifier_ = identifier;
    device_ = device;
    if (!o.commandBeforeConfirm.empty()) SendCommand(o.commandBeforeConfirm);
    if (o.noConfirm) return hub_->Print("subscription left unanswered " + device_);
    SendText("{\"identifier\":" + Quoted(identifier) + ",\"type\":\"confirm_subscription\"}");
    SetSubscribed(true);
    hub_->Print("subscribed " + device_);
    if (o.closeAfterConfirm != 0 || o.dropAfterConfirm) {
      auto t = std::make_shared<asio::steady_timer>(ws_.get_executor());
      t->expires_after(o.faultDelay);
      t->async_wait([self = shared_from_this(), t](beast::error_code ec) {
        if (ec || self->closed_) return;
        if (self->hub_->options.dropAfterConfirm) return self->Drop();
        self->SendClose(static_cast<uint16_t>(self->hub_->options.closeAfterConfirm), "fault");
      });
    }
  }

  void WriteNext() {
    if (outbox_.empty() || closed_) return;
    Out& out = outbox_.front();
    if (out.closeCode != 0) {
      const uint16_t code = out.closeCode;
      hub_->Print("closing " + Name() + " code=" + std::to_string(code));
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), out.reason),
                      [self = shared_from_this()](beast::error_code ec) {
                        self->closed_ = true;
                        self->Finish(!ec);
                        self->timer_.cancel();
                        self->outbox_.clear();
                      });
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(out.text), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!self->outbox_.empty()) self->outbox_.pop_front();
      if (ec) {
        self->outbox_.clear();
        return;
      }
      self->WriteNext();
    });
  }

  std::shared_ptr<CableServer::Hub> hub_;
  websocket::stream<TlsStream> ws_;
  asio::steady_timer timer_;
  std::string peer_;
  std::string cn_;
  std::string identifier_;
  std::string device_;
  uint64_t id_;
  bool deflate_ = false;  // permessage-deflate agreed in the upgrade answer
  bool subscribed_ = false;
  bool closed_ = false;
  bool opened_ = false;    // the upgrade succeeded: counted as connected
  bool finished_ = false;  // counted as closed or dropped
  int frames_ = 0;
  beast::flat_buffer buf_;
  std::deque<Out> outbox_;
};

namespace {

void RefuseUpgrade(const std::shared_ptr<TlsStream>& stream, const Request& req, unsigned status) {
  auto res = std::make_shared<Response>(MakeResponse(req, status, "upgrade refused by fault option\n"));
  res->keep_alive(false);
  http::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream).close(ignored);
  });
}

std::string PeerText(TlsStream& stream) {
  beast::error_code ec;
  auto ep = beast::get_lowest_layer(stream).remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

CableServer::CableServer(HttpsServer& server, CableOptions options, Printer print)
    : hub_(std::make_shared<Hub>()) {
  hub_->options = std::move(options);
  hub_->print = std::move(print);
  hub_->stats = hub_->options.stats != nullptr ? hub_->options.stats : &hub_->ownStats;
  hub_->ioc = &server.Context();
  for (auto& a : hub_->options.admission) hub_->admission.push_back(a);

  std::weak_ptr<Hub> weak = hub_;
  server.OnUpgrade([weak](TlsStream stream, const Request& req) {
    auto hub = weak.lock();
    if (!hub) return;
    auto owned = std::make_shared<TlsStream>(std::move(stream));
    const std::string peer = PeerText(*owned);
    const std::string target(req.target());
    if (target.substr(0, target.find('?')) != "/cable") return RefuseUpgrade(owned, req, 404);
    // The reference server ends a connection without a valid client
    // certificate before any HTTP answer.
    SSL* ssl = owned->native_handle();
    if (SSL_get0_peer_certificate(ssl) == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
      ++hub->stats->errors;
      hub->Print("refused " + peer + ": no valid client certificate");
      beast::error_code ignored;
      beast::get_lowest_layer(*owned).close(ignored);
      return;
    }
    {
      std::lock_guard lock(hub->mu);
      if (hub->upgradesRefused < hub->options.upgradeFailures) {
        ++hub->upgradesRefused;
        hub->Print("upgrade refused " + peer + " status=" + std::to_string(hub->options.upgradeFailStatus) +
                   " (" + std::to_string(hub->upgradesRefused) + "/" +
                   std::to_string(hub->options.upgradeFailures) + ")");
        return RefuseUpgrade(owned, req, hub->options.upgradeFailStatus);
      }
    }
    std::shared_ptr<CableSession> session;
    {
      std::lock_guard lock(hub->mu);
      const uint64_t id = hub->nextSession++;
      session = std::make_shared<CableSession>(hub, std::move(*owned), peer, id);
      hub->sessions.emplace(id, session);
    }
    session->Accept(req);
  });

  if (hub_->options.admissionDelay.count() > 0) {
    server.DelayRoute("/api/access_points/wss_admission", hub_->options.admissionDelay);
  }
  server.Route("/api/access_points/wss_admission", [weak](const Request& req) {
    auto hub = weak.lock();
    AdmissionAnswer answer;
    if (hub) {
      std::lock_guard lock(hub->mu);
      if (!hub->admission.empty()) {
        answer = hub->admission.front();
        if (hub->admission.size() > 1) hub->admission.pop_front();
      }
      hub->Print("admission " + std::to_string(answer.status) + " " + answer.body);
    }
    return MakeResponse(req, answer.status, answer.body, "application/json");
  });
}

CableServer::~CableServer() = default;

namespace {

std::vector<std::string> SplitWords(std::string_view line, size_t maxParts) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < line.size() && parts.size() + 1 < maxParts) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    parts.emplace_back(line.substr(i, j - i));
    i = j;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size()) parts.emplace_back(line.substr(i));
  return parts;
}

}  // namespace

base::Status CableServer::Command(std::string_view line) {
  try {
    return RunCommand(line);
  } catch (const std::exception& e) {
    return base::Error(std::string("bad command: ") + e.what());
  }
}

base::Status CableServer::RunCommand(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  auto words = SplitWords(line, 3);
  if (words.empty()) return base::Ok();
  const std::string verb = words[0];
  auto hub = hub_;
  if (auto extra = hub->options.extraCommands.find(verb); extra != hub->options.extraCommands.end()) {
    std::string rest(line.substr(std::min(line.size(), verb.size())));
    const size_t first = rest.find_first_not_of(' ');
    return extra->second(first == std::string::npos ? std::string() : rest.substr(first));
  }

  if (verb == "admission") {
    auto p = SplitWords(line, 3);
    if (p.size() < 3) return base::Error("usage: admission <status> <json>");
    AdmissionAnswer a;
    a.status = static_cast<unsigned>(std::stoul(p[1]));
    a.body = p[2];
    std::lock_guard lock(hub->mu);
    hub->admission.push_back(std::move(a));
    return base::Ok();
  }

  // Builds the action for each target session on the io thread; it says
  // whether the session was addressed (pushes skip unsubscribed ones).
  std::function<bool(CableSession&)> action;
  auto parsed = Target::Parse(words.size() > 1 ? words[1] : "*");
  if (!parsed) return parsed.error();
  const Target target = std::move(*parsed);
  if (verb == "sessions") {
    action = [hub](CableSession& s) {
      hub->Reply("session " + s.Peer() + " device=" + s.Device() +
                 " subscribed=" + (s.Subscribed() ? "yes" : "no"));
      return true;
    };
  } else if (verb == "push" || verb == "push_state") {
    if (words.size() < 3) return base::Error("usage: " + verb + " <target> <json>");
    auto doc = json::Parse(words[2]);
    if (!doc) return base::Error("bad JSON: " + doc.error().Message());
    const std::string message =
        verb == "push" ? json::Write(*doc) : "{\"type\":\"push_state\",\"data\":" + json::Write(*doc) + "}";
    action = [message](CableSession& s) {
      if (!s.Subscribed()) return false;
      s.SendCommand(message);
      return true;
    };
  } else if (verb == "shell") {
    auto p = SplitWords(line, 4);
    if (p.size() < 4) return base::Error("usage: shell <target> <uuid> <command>");
    const std::string message = "{\"type\":\"run_shell_command\",\"data\":{\"command\":" + Quoted(p[3]) +
                                ",\"uuid\":" + Quoted(p[2]) + "}}";
    action = [message](CableSession& s) {
      if (!s.Subscribed()) return false;
      s.SendCommand(message);
      return true;
    };
  } else if (verb == "close") {
    auto p = SplitWords(line, 4);
    if (p.size() < 3) return base::Error("usage: close <target> <code> [reason]");
    const auto code = static_cast<uint16_t>(std::stoul(p[2]));
    const std::string reason = p.size() > 3 ? p[3] : "";
    action = [code, reason](CableSession& s) {
      s.SendClose(code, reason);
      return true;
    };
  } else if (verb == "drop") {
    action = [](CableSession& s) {
      s.Drop();
      return true;
    };
  } else if (verb == "disconnect") {
    const std::string reason = words.size() > 2 ? words[2] : "server_restart";
    action = [reason](CableSession& s) {
      s.SendText("{\"type\":\"disconnect\",\"reason\":" + Quoted(reason) + ",\"reconnect\":true}");
      s.SendClose(1000, "");
      return true;
    };
  } else {
    return base::Error("unknown command: " + verb);
  }

  asio::post(*hub->ioc, [hub, verb, target, action] {
    std::vector<std::shared_ptr<CableSession>> live;
    {
      std::lock_guard lock(hub->mu);
      for (auto& [id, w] : hub->sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    size_t matched = 0;
    size_t addressed = 0;
    for (auto& s : live) {
      if (!target.Matches(s->Device())) continue;
      ++matched;
      if (action(*s)) ++addressed;
    }
    // An empty listing is an answer; any other command that reaches no
    // one has failed.
    if (matched == 0 && verb != "sessions") return hub->Reply("error: no session for " + target.Text());
    if (matched != 0 && addressed == 0)
      return hub->Reply("error: no subscribed session for " + target.Text());
    hub->Reply(verb + " " + target.Text() + ": " + std::to_string(addressed) +
               (addressed == 1 ? " session addressed" : " sessions addressed"));
  });
  return base::Ok();
}

// ---------------------------------------------------------------------------

struct ControlReader::Impl {
  int fd;
  CableServer& cable;
  Printer print;
  int wakePipe[2] = {-1, -1};
  std::thread thread;

  void Loop() {
    std::string pending;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        if (auto st = cable.Command(line); !st) print("error: " + st.error().Message());
      }
    }
  }
};

ControlReader::ControlReader(int fd, CableServer& cable, Printer print)
    : impl_(new Impl{fd, cable, std::move(print), {-1, -1}, {}}) {
  if (::pipe(impl_->wakePipe) != 0) impl_->wakePipe[0] = impl_->wakePipe[1] = -1;
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

ControlReader::~ControlReader() {
  if (impl_->wakePipe[1] >= 0) {
    const char c = 'q';
    (void)!::write(impl_->wakePipe[1], &c, 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->wakePipe[0] >= 0) ::close(impl_->wakePipe[0]);
  if (impl_->wakePipe[1] >= 0) ::close(impl_->wakePipe[1]);
}

}  // namespace strandel::devctl
