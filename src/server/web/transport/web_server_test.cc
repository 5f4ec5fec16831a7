// The web server over real sockets: routes and static files, the login and
// its keys on an injected clock, WebSocket sessions (keys, duplicate ids,
// cancel, rights, bases, slow and silent clients) and the plain reads' key.
#include "server/web/transport/web_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "core/bases/bases_fixture_for_test.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "server/registry/project.h"
#include "server/registry/registry_fixture_for_test.h"
#include "server/registry/user_admin.h"
#include "server/web/commands/command.h"

namespace server::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The password shared by the users in these tests: SetUp passes it through the environment for
// "admin", AddUser hashes it for the others, and the login tests compute their proofs from it.
constexpr const char* kPassword = "s3cret-pass";

// The status and body are copies taken out of `res` for short comparisons; `res` stays for the
// headers.
struct ReplyT {
  int status = 0;
  std::string body;
  http::response<http::string_body> res;
};

// Makes one blocking request on a connection of its own, so calls share no state and several
// threads may run it at once. Connect and write throw on failure; a failed read is recorded as a
// test failure and the function still returns.
ReplyT Get(int port, const std::string& target, http::verb verb = http::verb::get,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(5s);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "localhost");
  // set() replaces by name, so of two pairs with the same name the later one is sent, and a caller
  // can also override the Host header.
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  ReplyT r;
  beast::error_code ec;
  http::read(s, buf, r.res, ec);
  EXPECT_FALSE(ec) << target << ": " << ec.message();
  r.status = static_cast<int>(r.res.result_int());
  r.body = r.res.body();
  return r;
}

// A WebSocket client with bounded reads.
class WsClient {
 public:
  // Connects and does the handshake in place. The outcome goes to ec_ instead of an exception,
  // because many tests expect a refusal and check it with Open().
  WsClient(int port, const std::string& key) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // The key is offered as the WebSocket subprotocol. An empty key leaves the header out
    // altogether, which is how a test connects without one.
    if (!key.empty()) {
      ws_.set_option(websocket::stream_base::decorator([key](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, key);
      }));
    }
    ws_.handshake(res_, "localhost", "/ws", ec_);
    // Without this the deadline set before the connect would carry over to the async reads in
    // Read, which bounds itself with run_for.
    beast::get_lowest_layer(ws_).expires_never();
  }
  // Tells how the handshake went and does not change afterwards; a session that ended later shows
  // in last() and CloseCode().
  bool Open() const { return !ec_; }
  const websocket::response_type& Response() const { return res_; }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // The next message, or nullopt when none came within `timeout` or the
  // session ended.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5000ms) {
    std::optional<std::string> out;
    bool done = false;
    ws_.async_read(buf_, [&](beast::error_code ec, size_t) {
      done = true;
      last_ = ec;
      if (!ec) out = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
    });
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // doing the read.
    ioc_.restart();
    ioc_.run_for(timeout);
    // The handler writes to locals of this call by reference, so it has to finish before the
    // function returns. Cancelling makes it complete with an error, and the second run delivers
    // that completion; last_ then holds the abort.
    if (!done) {
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run_for(1s);
    }
    return out;
  }
  // The reply whose "id" is `id`, skipping events; replies to other ids are
  // kept for their turn (replies come in the order the commands finish).
  nlohmann::json ReplyTo(const std::string& id, std::chrono::milliseconds timeout = 5000ms) {
    for (auto it = early_.begin(); it != early_.end(); ++it) {
      if (it->value("id", "") == id) {
        nlohmann::json j = std::move(*it);
        early_.erase(it);
        return j;
      }
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<std::string> m = Read(timeout);
      if (!m) break;
      nlohmann::json j = nlohmann::json::parse(*m);
      // Replies are objects; events come in arrays and are dropped here, so a test that cares
      // about events has to use Read.
      if (!j.is_object()) continue;
      if (j.value("id", "") == id) return j;
      early_.push_back(std::move(j));
    }
    ADD_FAILURE() << "no reply to " << id;
    return nullptr;
  }
  beast::error_code last() const { return last_; }
  // The code from the server's close frame, meaningful once a Read has ended with
  // websocket::error::closed.
  uint16_t CloseCode() const { return ws_.reason().code; }

  // Ends the connection with a close handshake.
  void CloseWith(websocket::close_code code) {
    beast::error_code ignored;
    ws_.close(code, ignored);
  }
  // Ends the connection without one: shut down in order, or reset.
  void DropSocket(bool reset) {
    tcp::socket& s = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    if (reset) {
      // Linger with a zero timeout makes the close below send a reset in place of the normal end
      // of stream, so the server sees a broken connection.
      s.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      s.shutdown(tcp::socket::shutdown_both, ignored);
    }
    s.close(ignored);
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type res_;
  beast::error_code ec_;
  beast::error_code last_;
  beast::flat_buffer buf_;
  // Replies read while ReplyTo waited for another id, in order of arrival.
  std::vector<nlohmann::json> early_;
};

// Joins the parts without escaping: `p` must already be JSON, and `cmd` and `id` must hold nothing
// that needs it. Request("ping", "1") gives {"cmd":"ping","id":"1","p":null}.
std::string Request(std::string_view cmd, std::string_view id, std::string_view p = "null") {
  return "{\"cmd\":\"" + std::string(cmd) + "\",\"id\":\"" + std::string(id) + "\",\"p\":" +
         std::string(p) + "}";
}

// Test handlers.
std::atomic<int> g_gate_waiters{0};
// The gate UseBase waits at. It and the counter are globals that keep their values from test to
// test, so a test that sends getLastValue sets the gate itself first.
std::atomic<bool> g_gate_open{false};

// Leaves the output packet alone, so its reply shows what the dispatcher fills in by itself: code
// 0 and a null "p".
cust_error::Error Ping(const InPacketT&, OutPacketT&, SessionI&) { return {}; }

// Waits for its request's context to end (or 5 s), then answers.
cust_error::Error LongRead(const InPacketT&, OutPacketT& out, SessionI& s) {
  s.Context().WaitFor(5s);
  out.Param = nlohmann::ordered_json::object();
  // Lets a test tell a read that was cut short from one that waited out its 5 s.
  out.Param["cut"] = s.Context().Done();
  return {};
}

// Connects p.baseName on first use after every such request has arrived.
cust_error::Error UseBase(const InPacketT& in, OutPacketT& out, SessionI& s) {
  ++g_gate_waiters;
  // With the gate already open this passes at once. If a test fails before opening it, the handler
  // goes on after 500 x 10 ms, about 5 s, so the worker is not stuck for good.
  for (int i = 0; i < 500 && !g_gate_open; ++i) std::this_thread::sleep_for(10ms);
  if (cust_error::Error err = s.DoBaseConnect(in.Param.value("baseName", ""), out)) return err;
  out.Param = nlohmann::ordered_json::object();
  out.Param["held"] = s.HoldsBase(in.Param.value("baseName", ""));
  return {};
}

// Gives the session's connection to the base back early, before the session ends; "released"
// carries the result of DisconnectBase.
cust_error::Error Disconnect(const InPacketT& in, OutPacketT& out, SessionI& s) {
  cust_error::Result<bool> r = s.DisconnectBase(in.Param.value("baseName", ""));
  if (!r.ok()) {
    FillError(out, r.error(), -1);
    return r.error();
  }
  out.Param = nlohmann::ordered_json::object();
  out.Param["released"] = *r;
  return {};
}

// Gives each test a project, its users, a client directory and a running server. What the server's
// options point to (the users, the connects, the bus, the clock) is declared above server_, so
// those members are destroyed after it.
class WebServerTest : public core::testing::BasesFixture {
 protected:
  // ASSERT_FALSE on a returned error means "no error": an error object is true when it holds one.
  void SetUp() override {
    ASSERT_FALSE(prj_.OpenWithKey(Tmp() + "/prj/main.cfg", "0123456789abcdef0123456789abcdef"));
    users_ = std::make_unique<LoginsT>(prj_.DB(), LoginsOptionsT{Tmp() + "/", {}});
    // Has to be in place before Load. No AddUser call creates "admin", yet the tests log in under
    // that name with this password.
    server_test::ScopedEnv pw(kAdminPasswordEnv, kPassword);
    ASSERT_FALSE(users_->Load());
    AddUser("reader", false);
    AddUser("off", true);
    client_ = Tmp() + "/client";
    std::filesystem::create_directories(client_ + "/analytic");
    std::filesystem::create_directories(client_ + "/sub");
    Touch(client_ + "/index.html", "main index");
    Touch(client_ + "/app.js", "let a = 1;");
    Touch(client_ + "/analytic/index.html", "analytic index");
    Touch(client_ + "/analytic/x.js", "analytic x");
    Touch(client_ + "/sub/inner.txt", "inner");
    // Lies outside the client directory and is reachable only through the symlink made below; the
    // route test expects a 404 for that link.
    Touch(Tmp() + "/secret.txt", "secret");
    std::filesystem::create_symlink(Tmp() + "/secret.txt", client_ + "/leak.txt");
    PlugHandlerForTest("ping", Ping);
    PlugHandlerForTest("getRange", LongRead);
    PlugHandlerForTest("getLastValue", UseBase);
    PlugHandlerForTest("disconnectBase", Disconnect);
    Start({});
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Adds a user with a fresh salt and the shared password. Permission keeps its default, which is
  // why "reader" is refused the commands that need a right. A failed ASSERT leaves only this
  // helper, and the caller goes on.
  void AddUser(const std::string& login, bool disabled) {
    UserT u;
    u.Login = login;
    u.Salt = LoginsT::NewSalt();
    u.Password = PasswordDigest(kPassword, u.Salt);
    u.Disabled = disabled;
    ASSERT_TRUE(users_->Add(u).ok());
  }

  // Starts a server with the common options, or replaces the running one. `tune` runs last and so
  // can override any of them. The port is chosen anew on each start, so port_ and any keys must be
  // taken after this call.
  void Start(std::function<void(WebOptionsT&)> tune) {
    // The old server has to stop here: the assignment to server_ below destroys it only after the
    // new one has been built.
    if (server_) server_->Stop();
    WebOptionsT o;
    o.address = "127.0.0.1";
    o.port_zero_is_ephemeral = true;
    o.client_root = client_;
    o.users = users_.get();
    o.connects = &connects_;
    o.bases = bases_.get();
    o.bus = &web_bus_;
    // The server asks for the time through this, so a test can age a session key by minutes just
    // by adding to now_.
    o.now = [this] { return now_.load(); };
    // Short, so that the test with unfinished headers sees its connection cut quickly.
    o.request_timeout = 300ms;
    o.workers = 8;
    if (tune) tune(o);
    server_ = std::make_unique<WebServerT>(o);
    ASSERT_FALSE(server_->Start());
    port_ = server_->Port();
  }

  ProjectT prj_;
  std::unique_ptr<LoginsT> users_;
  Con connects_;
  event::EventSystemT web_bus_;
  // In seconds: the tests add 599 or 601 to get just under or just over a key's life of 600.
  // Atomic because the server reads it from its own threads.
  std::atomic<int64_t> now_{1'000'000};
  std::string client_;
  std::unique_ptr<WebServerT> server_;
  int port_ = 0;
};

TEST_F(WebServerTest, RoutesAndStaticFiles) {
  // For a 301 the last field is the expected Location header, otherwise it is the whole expected
  // body.
  struct Case {
    std::string target;
    int status;
    std::string body_or_location;
  };
  // Unknown paths fall back to an index page, the analytic one under /analytic, whose name is
  // matched in any case. Paths with doubled slashes or dot elements redirect to their clean form
  // with the query kept: "/./app.js?x=1" goes to "/app.js?x=1". An escaped backslash (%5C) and a
  // broken escape (%zz) give 400.
  const Case cases[] = {
      {"/", 200, "main index"},
      {"/app.js", 200, "let a = 1;"},
      {"/nothing", 200, "main index"},
      {"/sub/inner.txt", 301, "inner.txt/"},  // only the first element names a file
      {"//x", 301, "/x"},
      {"/a/../b", 301, "/b"},
      {"/./app.js?x=1", 301, "/app.js?x=1"},
      {"/..%5Cx", 400, "invalid URL path"},
      {"/WS", 200, "main index"},
      {"/aNaLyTiC/x.js", 200, "analytic x"},
      {"/analytic", 200, "analytic index"},
      {"/analytic/missing", 200, "analytic index"},
      {"/api", 200, "main index"},
      {"/index.html", 301, "./"},
      {"/leak.txt", 404, "404 page not found"},
      {"/%zz", 400, "invalid URL path"},
  };
  for (const Case& c : cases) {
    ReplyT r = Get(port_, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(std::string(r.res[http::field::location]), c.body_or_location) << c.target;
    } else {
      EXPECT_EQ(r.body, c.body_or_location) << c.target;
    }
    // Checked outside the branches, because redirects and errors must carry the header as well as
    // pages.
    EXPECT_EQ(r.res["Access-Control-Allow-Origin"], "*") << c.target;
    if (c.status >= 400) {
      EXPECT_EQ(r.res[http::field::content_type], "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.res["X-Content-Type-Options"], "nosniff") << c.target;
    }
  }
  EXPECT_EQ(Get(port_, "/app.js").res[http::field::content_type], "text/javascript");
  // OPTIONS and POST on /login do no login step: they answer with an empty body and the
  // cross-origin headers, where a GET without a login answers with an error status.
  for (http::verb v : {http::verb::options, http::verb::post}) {
    ReplyT r = Get(port_, "/login", v);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.res["Access-Control-Allow-Methods"], "POST, GET, OPTIONS, PUT, DELETE");
    EXPECT_EQ(r.res["Access-Control-Allow-Headers"],
              "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
  }
  // Range ends are inclusive: bytes 4 to 6 of "let a = 1;" are 'a', ' ' and '=', three in all.
  ReplyT range = Get(port_, "/app.js", http::verb::get, {{"Range", "bytes=4-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "a =");
}

// Login takes two requests. The first, with the login alone, returns the user's salt and a
// one-time key; the second sends a proof computed from the password's digest with that salt and
// from the key, and gets the session key back.
TEST_F(WebServerTest, LoginGivesOneTimeKeysAndSessionKeys) {
  EXPECT_EQ(Get(port_, "/login").body, R"({"status":"error"})");
  EXPECT_EQ(Get(port_, "/login?pass=x").body, R"({"status":"error"})");

  auto salt_step = [&](const std::string& login) {
    return nlohmann::json::parse(Get(port_, "/login?login=" + login).body);
  };
  nlohmann::json a = salt_step("admin"), b = salt_step("admin");
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["salt"].get<std::string>().size(), 9u);
  EXPECT_EQ(a["key"].get<std::string>().size(), 32u);
  EXPECT_NE(a["key"], b["key"]) << "each salt step gets a key of its own";

  // Both tabs' keys stay good; each is used once.
  const std::string digest = PasswordDigest(kPassword, a["salt"].get<std::string>());
  // The later step goes first, to show that using its key does not spoil the earlier one. The
  // digest was made with the salt of `a` and has to fit both steps, since the salt belongs to the
  // user and only the key differs.
  for (const nlohmann::json& step : {b, a}) {
    const std::string proof = LoginProof(digest, step["key"].get<std::string>());
    ReplyT ok = Get(port_, "/login?login=admin&pass=" + proof);
    nlohmann::json j = nlohmann::json::parse(ok.body);
    ASSERT_EQ(j["status"], "ok") << ok.body;
    EXPECT_EQ(j["session-uid"].get<std::string>().size(), 21u);
    EXPECT_EQ(std::string(ok.res["session-uid"]), j["session-uid"].get<std::string>());
    EXPECT_EQ(Get(port_, "/login?login=admin&pass=" + proof).body,
              "#13002 incorrect login or password")
        << "a proof is good once";
  }
  // A disabled user gets the same text as a wrong password, so the answer does not tell the two
  // apart.
  EXPECT_EQ(Get(port_, "/login?login=off&pass=x").body, "#13002 incorrect login or password");
  EXPECT_EQ(Get(port_, "/login?token=&login=admin&pass=x").body,
            "#13002 incorrect login or password");
}

TEST_F(WebServerTest, UnknownLoginsGetTheDecoySaltAndAttemptsWaitBeforeTheirCheck) {
  // Every failure makes the next attempt wait 300 ms; the guard's clock runs
  // with the real one and jumps when the test says.
  std::atomic<int64_t> skipped_s{0};
  LoginGuardT::OptionsT go;
  // With no free failures and equal first and greatest delays, the very first failure already
  // costs 300 ms and the delay does not grow, which keeps the timing below easy to predict.
  go.free_failures = 0;
  go.first_delay = go.max_delay = 300ms;
  // An attempt that would have to wait longer than this is refused without being checked; the
  // second half of the test relies on it.
  go.max_wait = 1000ms;
  go.now = [&] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(skipped_s.load());
  };
  LoginGuardT guard(go);
  Start([&](WebOptionsT& o) {
    // "nobody" gives "fnobody". A login of eight characters or more gives nine, the length of a
    // real salt.
    o.decoy_salt = [](std::string_view login) { return "f" + std::string(login).substr(0, 8); };
    o.login_guard = &guard;
  });
  auto salt = [&](const std::string& l) {
    return nlohmann::json::parse(Get(port_, "/login?login=" + l).body)["salt"];
  };
  EXPECT_EQ(salt("nobody"), salt("nobody"));
  EXPECT_EQ(salt("nobody"), "fnobody");
  EXPECT_EQ(guard.KeyCount(), 0u) << "the salt step is no attempt";
  const auto start = std::chrono::steady_clock::now();
  Get(port_, "/login?token=abcdef");
  // The first number counts the host's failures, the second those of the host and login together.
  // The token attempt has no login and counts under "", giving {1, 1}. The wrong proof for
  // "nobody" makes {2, 1}, and the bad WebSocket key, again under "", makes {3, 2}.
  EXPECT_EQ(guard.Failures("127.0.0.1", ""), (LoginGuardT::FailuresT{1, 1}));
  Get(port_, "/login?login=nobody&pass=abc");
  // The token failure put a 300 ms delay on the host, so the second attempt must have waited it
  // out; `start` was taken before both.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "checked before its wait";
  EXPECT_EQ(guard.Failures("127.0.0.1", "nobody"), (LoginGuardT::FailuresT{2, 1}));
  WsClient bad(port_, "f123");
  EXPECT_FALSE(bad.Open());
  EXPECT_EQ(guard.Failures("127.0.0.1", ""), (LoginGuardT::FailuresT{3, 2}));

  // An attempt the back-off refuses is not checked: the right proof fails,
  // its one-time key stays unused, and the next attempt with it succeeds.
  nlohmann::json step = nlohmann::json::parse(Get(port_, "/login?login=admin").body);
  const std::string proof = LoginProof(PasswordDigest(kPassword, step["salt"].get<std::string>()),
                                       step["key"].get<std::string>());
  // Refusals until the next attempt would be checked beyond max_wait.
  for (int i = 0; i < 10 && guard.Refused("127.0.0.1:1", "x") < 700ms; ++i) {
  }
  // The key was handed out for "admin" and is used here as "Admin": the case of a login does not
  // matter, and the guard counts both spellings under "admin".
  EXPECT_EQ(Get(port_, "/login?login=Admin&pass=" + proof).body,
            "#13002 incorrect login or password");
  EXPECT_EQ(guard.Failures("127.0.0.1", "admin").pair, 0) << "refused unchecked";
  skipped_s += 61;  // a quiet minute
  // The same proof that was just refused. It works only because the refusal did not use up its
  // one-time key.
  EXPECT_EQ(nlohmann::json::parse(Get(port_, "/login?login=Admin&pass=" + proof).body)["status"],
            "ok");
  EXPECT_EQ(guard.Failures("127.0.0.1", "admin"), (LoginGuardT::FailuresT{0, 0}))
      << "the success was reported";
}

// Logins of one host side by side (a page open in many tabs): right ones do
// not wait for each other, wrong ones are each checked and counted once.
TEST_F(WebServerTest, ParallelLoginsFromOneHostWaitOnlyForRealFailures) {
  // Eight keys at a time per login and host: half the right ones by token.
  UserT admin = **users_->Get("admin");
  // The token gives a second way to log in that needs no one-time key, so sixteen right attempts
  // fit within the limit of eight keys.
  admin.Token = "tok-parallel-logins";
  ASSERT_FALSE(users_->Set(admin));
  struct Case {
    const char* name;
    int wrong;
  };
  std::vector<std::unique_ptr<LoginGuardT>> guards;  // outlive the server on any way out
  for (const Case& k : {Case{"sixteen right", 0}, Case{"sixteen right, eight wrong", 8}}) {
    SCOPED_TRACE(k.name);
    LoginGuardT::OptionsT go;
    // The documented schedule would refuse later wrong ones unchecked.
    if (k.wrong > 0) go.first_delay = go.max_delay = 5ms;
    // The vector may move its elements as it grows, but each guard lives on the heap, so this
    // reference and the pointer given to the server stay valid.
    LoginGuardT& guard = *guards.emplace_back(std::make_unique<LoginGuardT>(go));
    Start([&](WebOptionsT& o) { o.login_guard = &guard; });
    std::vector<std::string> targets;
    // Each round adds one proof with a key of its own and one token login: sixteen right attempts
    // in all.
    for (int i = 0; i < 8; ++i) {
      nlohmann::json step = nlohmann::json::parse(Get(port_, "/login?login=admin").body);
      targets.push_back("/login?login=admin&pass=" +
                        LoginProof(PasswordDigest(kPassword, step["salt"].get<std::string>()),
                                   step["key"].get<std::string>()));
      targets.push_back("/login?token=tok-parallel-logins");
    }
    // Inserting at 0, 3, 6 and so on puts one wrong attempt before each right pair: wrong, proof,
    // token, wrong, proof, token. The list has 16 + i entries before step i, so position 3 * i
    // stays inside it up to i = 7.
    for (int i = 0; i < k.wrong; ++i) {
      targets.insert(targets.begin() + 3 * i, "/login?login=admin&pass=" + std::string(32, '0'));
    }
    // The test holds the host's turn until every attempt waits in line, so
    // all of them are in flight at once.
    LoginGuardT::AttemptT holder = guard.Attempt("127.0.0.1:1", "admin");
    ASSERT_EQ(holder.Next().kind, LoginGuardT::StepT::kCheck);
    std::atomic<int> in{0}, refused{0};
    std::vector<std::thread> threads;
    for (const std::string& target : targets) {
      threads.emplace_back([&, target] {
        const std::string body = Get(port_, target).body;
        if (body.find("session-uid") != std::string::npos) ++in;
        if (body == "#13002 incorrect login or password") ++refused;
      });
    }
    // The holder itself stands in line too, hence the + 1: 17 for the first case and 25 for the
    // second. The wait gives up after some 5 s and leaves the failure to the check below.
    for (int i = 0; i < 5000 && guard.InLine("127.0.0.1") < targets.size() + 1; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(guard.InLine("127.0.0.1"), targets.size() + 1);
    // Ends the holder's turn as a success, so it adds nothing to the failures counted below, and
    // lets the waiting attempts go.
    holder.Succeeded();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(in.load(), 16);
    EXPECT_EQ(refused.load(), k.wrong);
    EXPECT_EQ(guard.Failures("127.0.0.1", "admin").host, k.wrong);
    server_->Stop();
  }
}

TEST_F(WebServerTest, SessionKeysLiveSixHundredSecondsFromLoginAndFromTheLastSession) {
  // Takes a key straight from the server's store, without a login. The clock is then moved in
  // steps: 599 s to the first session, 700 s while it is open, 599 s to the second session, and
  // 601 s after that one, which is too late.
  const std::string key = server_->Keys().Add("admin");
  now_ += 599;
  {
    WsClient c(port_, key);
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(std::string(c.Response()[http::field::sec_websocket_protocol]), key);
    now_ += 700;  // an open session keeps its key
  }
  // The session's end starts the key's life again.
  for (int i = 0; i < 200 && server_->Sessions() > 0; ++i) std::this_thread::sleep_for(10ms);
  now_ += 599;
  {
    WsClient c(port_, key);
    EXPECT_TRUE(c.Open());
  }
  // The server notices the end of a session a little later. Moving the clock before that would
  // start the key's new life at the later time, and the key would still be good below.
  for (int i = 0; i < 200 && server_->Sessions() > 0; ++i) std::this_thread::sleep_for(10ms);
  now_ += 601;
  WsClient late(port_, key);
  EXPECT_FALSE(late.Open());
  EXPECT_EQ(late.Response().result(), http::status::ok) << "refused without an upgrade";

  const std::string fresh = server_->Keys().Add("admin");
  // A key that was never used has the same limit, counted from when it was made.
  now_ += 601;
  EXPECT_FALSE(WsClient(port_, fresh).Open()) << "first offered 601 s after the login";
  EXPECT_FALSE(WsClient(port_, "").Open());
  EXPECT_FALSE(WsClient(port_, server_->Keys().Add("off")).Open()) << "disabled user";
}

TEST_F(WebServerTest, DispatchAnswersUnknownDuplicateAndForbiddenCommands) {
  WsClient c(port_, server_->Keys().Add("admin"));
  ASSERT_TRUE(c.Open());
  c.Send(Request("ping", "1", R"({"any":1})"));
  // nlohmann::json keeps object keys sorted, so the dump is alphabetical whatever order the server
  // wrote. The "p" that was sent is not echoed: it comes back null.
  EXPECT_EQ(c.ReplyTo("1").dump(), R"({"cmd":"ping","code":0,"desc":"","id":"1","p":null})");
  // Command names are matched with their case, so "Ping" is unknown, while the field names "CMD"
  // and "ID" further down are accepted in capitals.
  c.Send(Request("Ping", "2"));
  EXPECT_EQ(c.ReplyTo("2")["code"], 11001);
  c.Send(R"({"cmd":"ping","id":3})");  // not decoded: no reply
  c.Send(R"({"CMD":"ping","ID":"4"})");
  EXPECT_EQ(c.ReplyTo("4")["code"], 0);

  // A duplicate pending id is refused without "cmd" and "id"; cancel frees it.
  c.Send(Request("getRange", "long"));
  c.Send(Request("getRange", "long"));
  // The refusal names no request, so it is found under the empty id; a reply with the id "long"
  // would look like the answer to the first read.
  nlohmann::json dup = c.ReplyTo("");
  EXPECT_EQ(dup["code"], 11056);
  EXPECT_EQ(dup["cmd"], "");
  c.Send(Request("cancel", "c1", R"({"id":"long"})"));
  EXPECT_EQ(c.ReplyTo("c1")["code"], 0);
  nlohmann::json cut = c.ReplyTo("long");
  EXPECT_EQ(cut["p"]["cut"], true) << "the cancelled read stopped early";
  // The read has answered and its id is no longer pending, so there is nothing to cancel. The next
  // request, whose "p" is not an object, gets the same code.
  c.Send(Request("cancel", "c2", R"({"id":"long"})"));
  EXPECT_EQ(c.ReplyTo("c2")["code"], 11057);
  c.Send(Request("cancel", "c3", R"([1])"));
  EXPECT_EQ(c.ReplyTo("c3")["code"], 11057);

  // Every command that needs a right is refused to a user without rights,
  // and publishes nothing.
  std::atomic<int> events{0};
  int64_t key = web_bus_.Attach([&](const std::vector<event::EventT>& b, bool) { events += b.size(); });
  WsClient r(port_, server_->Keys().Add("reader"));
  ASSERT_TRUE(r.Open());
  int n = 0;
  for (const CommandT& cmd : Commands()) {
    if (cmd.right == Right::kNone) continue;
    const std::string id = "r" + std::to_string(n++);
    // The parameters are empty on purpose: the reply must still be the refusal for lack of rights,
    // so that check has to come before the command looks at its parameters.
    r.Send(Request(cmd.name, id, "{}"));
    nlohmann::json reply = r.ReplyTo(id);
    EXPECT_EQ(reply["code"], 13006) << cmd.name;
    EXPECT_TRUE(reply["p"].is_null()) << cmd.name;
  }
  // Keeps the loop from passing without testing much, should the table lose its commands that need
  // a right.
  EXPECT_GT(n, 15);
  // Events are delivered on the bus's side, so the test lets it go idle before detaching;
  // detaching first could miss an event published by mistake.
  web_bus_.WaitIdleForTest();
  web_bus_.Detach(key);
  EXPECT_EQ(events.load(), 0);
}

TEST_F(WebServerTest, ConcurrentFirstUsesOfABaseHoldOneConnection) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  // An earlier test may have left the gate open, and the two requests would then not be held
  // together.
  g_gate_waiters = 0;
  g_gate_open = false;
  {
    WsClient c(port_, server_->Keys().Add("admin"));
    ASSERT_TRUE(c.Open());
    c.Send(Request("getLastValue", "a", R"({"baseName":"b1"})"));
    c.Send(Request("getLastValue", "b", R"({"baseName":"b1"})"));
    // Both handlers must have arrived before the gate opens; otherwise one could connect the base
    // before the other asks, and the race would go untested.
    for (int i = 0; i < 500 && g_gate_waiters < 2; ++i) std::this_thread::sleep_for(10ms);
    g_gate_open = true;
    // The replies come in the order the workers finish.
    std::map<std::string, nlohmann::json> replies;
    while (replies.size() < 2) {
      std::optional<std::string> m = c.Read();
      ASSERT_TRUE(m);
      nlohmann::json j = nlohmann::json::parse(*m);
      if (j.is_object()) replies[j["id"]] = j;
    }
    EXPECT_EQ(replies["a"]["p"]["held"], true);
    EXPECT_EQ(replies["b"]["p"]["held"], true);
    // Two first uses at the same time, yet one connection for the session. The single disconnect
    // below then brings the count to 0, which shows that no second one was left behind.
    EXPECT_EQ(MustGet("b1")->GetConnectionsCount(), 1);
    c.Send(Request("disconnectBase", "d", R"({"baseName":"b1"})"));
    EXPECT_EQ(c.ReplyTo("d")["p"]["released"], true);
    EXPECT_EQ(MustGet("b1")->GetConnectionsCount(), 0);
    c.Send(Request("getLastValue", "e", R"({"baseName":"b1"})"));
    EXPECT_EQ(c.ReplyTo("e")["code"], 0);
    EXPECT_EQ(MustGet("b1")->GetConnectionsCount(), 1);
  }
  // The client object is gone, but the server releases the base only when it has ended the session
  // on its side.
  for (int i = 0; i < 300 && server_->Sessions() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(MustGet("b1")->GetConnectionsCount(), 0) << "the session's end released its base";
}

TEST_F(WebServerTest, AClientThatNeverReadsIsDroppedAndOthersGoOn) {
  // The bound is 16 MiB, while 1000 events of 64 KiB are 62.5 MiB, far more than the queue takes
  // for a client that does not read.
  Start([](WebOptionsT& o) { o.max_queued_bytes = 16 << 20; });
  WsClient deaf(port_, server_->Keys().Add("admin"));
  WsClient other(port_, server_->Keys().Add("admin"));
  ASSERT_TRUE(deaf.Open());
  ASSERT_TRUE(other.Open());
  // A reply shows the session attached to the bus; the deaf one reads no more.
  for (WsClient* c : {&deaf, &other}) {
    c->Send(Request("ping", "up"));
    ASSERT_EQ(c->ReplyTo("up")["code"], 0);
  }
  constexpr int kEvents = 1000;
  std::atomic<int> seen{0};
  // Until the join, `other` belongs to this thread, since a WsClient has no locking of its own.
  // The main thread uses only the counter meanwhile.
  std::thread reader([&] {
    while (seen < kEvents && other.Read(5000ms)) ++seen;
  });
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < kEvents; ++i) {
    // The reading client stays within 64 events (4 MiB) of the bus, far
    // below its queue's bound, however slow the machine; the deaf one
    // falls behind by all of them.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         seen < i - 64 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    web_bus_.SendAllNow(event::CustomEvent, cross_def::Value(big));
  }
  reader.join();
  EXPECT_EQ(seen.load(), kEvents) << "the reading session got every event";
  // The bus was never held up: the deaf session's queue overflowed and it ended.
  for (int i = 0; i < 300 && server_->Sessions() > 1; ++i) std::this_thread::sleep_for(10ms);
  // The session that is left is the reading one, as its ping below confirms.
  EXPECT_EQ(server_->Sessions(), 1u);
  other.Send(Request("ping", "p"));
  EXPECT_EQ(other.ReplyTo("p", 10000ms)["code"], 0);
}

TEST_F(WebServerTest, SilentClientsAndSlowHeadersAreCut) {
  Start([](WebOptionsT& o) { o.ws_idle_timeout = 300ms; });
  WsClient silent(port_, server_->Keys().Add("admin"));
  ASSERT_TRUE(silent.Open());
  // The client never reads, so it answers no ping.
  for (int i = 0; i < 300 && server_->Sessions() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->Sessions(), 0u);

  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  // The empty line that ends the headers is missing, so the request never becomes complete and the
  // server's 300 ms request timeout has to end it.
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  char byte;
  beast::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  // Blocks until the server acts. A byte of an answer would leave `ec` clear and fail the check
  // below.
  s.read_some(asio::buffer(&byte, 1), ec);  // the server ends the connection
  EXPECT_TRUE(ec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Twenty long requests fill the workers' slots and pause the reader, which
// then reads no pong: the session must not be taken for a silent client.
TEST_F(WebServerTest, ABusySessionIsNotTakenForASilentOne) {
  Start([](WebOptionsT& o) { o.ws_idle_timeout = 300ms; });
  WsClient c(port_, server_->Keys().Add("admin"));
  ASSERT_TRUE(c.Open());
  for (int i = 0; i < 20; ++i) {  // ten running, ten waiting
    c.Send(Request("getRange", "slow" + std::to_string(i)));
  }
  // 900 ms is three idle timeouts, while the reads take 5 s. The client keeps answering pings
  // during this call, so a cut here could come only from the server not reading the answers.
  EXPECT_FALSE(c.Read(900ms)) << "no reply while the reads run";  // pings answered meanwhile
  EXPECT_EQ(server_->Sessions(), 1u);
}

TEST_F(WebServerTest, PlainReadsNeedTheKeyOfAnEnabledUser) {
  EXPECT_EQ(Get(port_, "/getConnects").status, 403);
  // No base "b1" exists in this test; the 403 shows that the key is checked before the base is
  // looked up.
  EXPECT_EQ(Get(port_, "/api/getrange?baseName=b1").status, 403);
  const std::string key = server_->Keys().Add("admin");
  ReplyT r = Get(port_, "/getConnects", http::verb::get, {{"session-uid", key}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"connects":[]})");
  // The key may come in the query as well as in the header used above.
  EXPECT_EQ(Get(port_, "/api/getrange?baseName=nope&session-uid=" + key).body,
            "#10001 base not found");
  EXPECT_EQ(Get(port_, "/getConnects?session-uid=" + server_->Keys().Add("off")).status, 403);
  // Asked without a key: this route is open to anyone.
  EXPECT_EQ(Get(port_, "/info").body,
            R"({"product":"kvam","protocol":1,"server-version":"1.3.0.466"})");
}

TEST_F(WebServerTest, RemovedOrDisabledUsersLoseTheirSessionsAndKeys) {
  const std::string key = server_->Keys().Add("reader");
  // Never used for a session, to show that the user's unused keys are dropped along with the open
  // session.
  const std::string spare = server_->Keys().Add("reader");
  WsClient reader(port_, key);
  WsClient admin(port_, server_->Keys().Add("admin"));
  ASSERT_TRUE(reader.Open());
  ASSERT_TRUE(admin.Open());
  UserT off = **users_->Get("reader");
  off.Disabled = true;
  ASSERT_FALSE(users_->Set(off));
  // Changing the stored user does not by itself close an open session; this event tells the server
  // to look at the user again.
  web_bus_.SendAllNow(event::UpdateUser, cross_def::Value("reader"));
  // Read returns nothing once the session has closed, which ends the loop; the limit of ten keeps
  // stray messages from holding the test up.
  for (int i = 0; i < 10 && reader.Read(1000ms); ++i) {
  }  // the event itself, then the close
  EXPECT_EQ(reader.last(), websocket::error::closed);
  EXPECT_EQ(reader.CloseCode(), static_cast<uint16_t>(websocket::close_code::policy_error));
  EXPECT_FALSE(WsClient(port_, spare).Open()) << "the user's other keys went too";
  admin.Send(Request("ping", "p"));
  EXPECT_EQ(admin.ReplyTo("p")["code"], 0) << "other users' sessions go on";
}

// Unlike the test before, this one goes through ChangeUser and sends no event by hand, so the
// change itself has to end the sessions.
TEST_F(WebServerTest, ChangedRightsAddressOrLoginEndTheUsersSessionsAndKeys) {
  const UserT admin = **users_->Get("admin");
  // `login` is both the name of the user made for the case and its label in the trace. The case
  // "login" renames its user.
  struct Case {
    const char* login;
    std::function<void(UserChangeT&)> change;
    bool ends;
  };
  const Case cases[] = {
      {"rights",
       [](UserChangeT& c) { c.Permission = [](PermissionT& p) { p.CreateSeries = true; }; }, true},
      {"address", [](UserChangeT& c) { c.Permission = [](PermissionT& p) { p.Ip = "10.9.9.9"; }; },
       true},
      {"login", [](UserChangeT& c) { c.Login = "renamed"; }, true},
      {"name", [](UserChangeT& c) { c.Name = "Another name"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    AddUser(c.login, false);
    const std::string spare = server_->Keys().Add(c.login);
    WsClient session(port_, server_->Keys().Add(c.login));
    ASSERT_TRUE(session.Open());
    UserChangeT change;
    c.change(change);
    ASSERT_TRUE(ChangeUser(*users_, admin, c.login, change).ok());
    if (!c.ends) {
      session.Send(Request("ping", "p"));
      EXPECT_EQ(session.ReplyTo("p")["code"], 0);
      EXPECT_TRUE(WsClient(port_, spare).Open());
      continue;
    }
    // The close must be the first thing the client sees, since a message before it would make this
    // Read return a value.
    EXPECT_FALSE(session.Read(2000ms));
    EXPECT_EQ(session.last(), websocket::error::closed);
    EXPECT_EQ(session.CloseCode(), static_cast<uint16_t>(websocket::close_code::policy_error));
    EXPECT_FALSE(WsClient(port_, spare).Open()) << "the user's other keys went too";
  }
  // A key of a user bound to another address opens nothing from here.
  EXPECT_FALSE(WsClient(port_, server_->Keys().Add("address")).Open());
  // The plain reads apply the same address rule to a key as the WebSocket does.
  EXPECT_EQ(Get(port_, "/getConnects?session-uid=" + server_->Keys().Add("address")).status, 403);

  // A move the enders never saw (as when it races a session's start) ends
  // the session at its next request, unanswered.
  AddUser("late", false);
  WsClient late(port_, server_->Keys().Add("late"));
  ASSERT_TRUE(late.Open());
  UserT moved = **users_->Get("late");
  moved.Permission.Ip = "10.9.9.9";
  // Set alone, without ChangeUser or an event, leaves the session open until its next request is
  // checked against the stored user.
  ASSERT_FALSE(users_->Set(moved));
  late.Send(Request("ping", "p"));
  EXPECT_FALSE(late.Read(2000ms));
  EXPECT_EQ(late.CloseCode(), static_cast<uint16_t>(websocket::close_code::policy_error));
}

TEST_F(WebServerTest, DeepMessagesAreRefusedAndTheSessionGoesOn) {
  // Builds n nested objects around a 1: for n = 2, {"a":{"a":1}}.
  const auto objects = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "{\"a\":";
    return s + "1" + std::string(n, '}');
  };
  // Builds n nested empty arrays: for n = 2, [[]].
  const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  WsClient c(port_, server_->Keys().Add("reader"));  // no right at all
  ASSERT_TRUE(c.Open());
  struct Case {
    std::string cmd, id, p;
  };
  const Case deep[] = {
      {"ping", "objects", objects(100000)},
      {"ping", "arrays", arrays(1000000)},
      {"sendEvent", "event", "{\"event\":" + arrays(100000) + "}"},
      {"addBase", "comment", "{\"name\":\"b\",\"comment\":" + objects(100000) + "}"},
  };
  // The user has no rights, yet sendEvent and addBase answer 11001 and not 13006, so depth is
  // judged before rights. "cmd" and "id" are still read from the message, which lets the client
  // match the refusal to its request.
  for (const Case& d : deep) {
    c.Send(Request(d.cmd, d.id, d.p));
    nlohmann::json reply = c.ReplyTo(d.id);
    EXPECT_EQ(reply["code"], 11001) << d.id;
    EXPECT_EQ(reply["cmd"], d.cmd) << d.id;
    EXPECT_TRUE(reply["p"].is_null()) << d.id;
  }
  // An "id" that is no text is not decoded and gets no reply, deep or not.
  c.Send(R"({"cmd":"ping","id":{"a":"b"}})");
  c.Send(R"({"cmd":"ping","id":["b"]})");
  c.Send(R"({"cmd":"ping","id":)" + objects(1000) + "}");
  c.Send(Request("ping", "after"));
  // Reads the messages directly because ReplyTo would quietly set a reply with another id aside;
  // here the first object to arrive must be the answer to the last ping.
  for (;;) {
    std::optional<std::string> m = c.Read();
    ASSERT_TRUE(m) << "no reply to the last ping";
    nlohmann::json j = nlohmann::json::parse(*m);
    if (!j.is_object()) continue;  // events
    ASSERT_EQ(j["id"], "after") << *m;
    EXPECT_EQ(j["code"], 0);
    break;
  }
}

// In a batch of base statuses, a base that the session holds shows 3 (open,
// with a connection of this session); other sessions see the 1 that was sent.
TEST_F(WebServerTest, ABaseTheSessionHoldsShowsStatusThree) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  // This test needs no race, so the handler may connect the base at once.
  g_gate_open = true;
  WsClient holder(port_, server_->Keys().Add("admin"));
  WsClient other(port_, server_->Keys().Add("admin"));
  ASSERT_TRUE(holder.Open());
  ASSERT_TRUE(other.Open());
  holder.Send(Request("getLastValue", "a", R"({"baseName":"b1"})"));
  // The holder's session must have its connection before the status is published, or there would
  // be nothing to tell the two sessions apart.
  ASSERT_EQ(holder.ReplyTo("a")["p"]["held"], true);
  event::OutPacketT status;
  status.Command = "baseStatus";
  status.Param = cross_def::Map{{"baseName", std::string("b1")}, {"status", int64_t{1}}};
  web_bus_.Publish(event::BaseStatus, status, -1);
  // Events arrive as arrays of objects with "type" and "event". Returns the status of the first
  // base event found within ten messages, or JSON null, which fails the comparison.
  auto status_seen = [](WsClient& c) -> nlohmann::json {
    for (int i = 0; i < 10; ++i) {
      std::optional<std::string> m = c.Read(3000ms);
      if (!m) break;
      nlohmann::json j = nlohmann::json::parse(*m);
      if (!j.is_array()) continue;
      for (const nlohmann::json& e : j) {
        if (e["type"] == event::BaseStatus) return e["event"]["p"]["status"];
      }
    }
    return nullptr;
  };
  EXPECT_EQ(status_seen(holder), 3);
  EXPECT_EQ(status_seen(other), 1);
}

TEST_F(WebServerTest, ApiReadsTakeAndGiveBackTheirOwnConnection) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  const std::string key = "&session-uid=" + server_->Keys().Add("admin");
  struct Case {
    std::string query;
    std::string body;
  };
  // The quotes (%22) around the base's name are accepted. Without "dpi" the answer is about dpi
  // although series 1 does not exist, so dpi is checked first; with dpi=0 the missing series is
  // reported. The boundary of an unknown series is an empty body.
  const Case cases[] = {
      {"/api/getrange?baseName=%22b1%22&serId=1&timeMin=0&timeMax=9", "incorrect dpi"},
      {"/api/getrange?baseName=b1&serId=1&timeMin=0&timeMax=9&dpi=0", "incorrect serial id"},
      {"/api/getrange?baseName=b1&serId=x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"/api/getboundary?baseName=b1&serId=77", ""},
  };
  for (const Case& c : cases) {
    ReplyT r = Get(port_, c.query + key);
    // These errors come as plain text with status 200, so a caller has to look at the body to see
    // a failure.
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(MustGet("b1")->GetConnectionsCount(), 0) << c.query << ": left as it was found";
  }
  // A base open for a session: the read's own connection comes and goes.
  g_gate_open = true;
  WsClient c(port_, server_->Keys().Add("admin"));
  ASSERT_TRUE(c.Open());
  c.Send(Request("getLastValue", "a", R"({"baseName":"b1"})"));
  ASSERT_EQ(c.ReplyTo("a")["code"], 0);
  EXPECT_EQ(Get(port_, cases[1].query + key).body, "incorrect serial id");
  // The one left is the session's: the read closed its own connection and did not take the
  // session's with it.
  EXPECT_EQ(MustGet("b1")->GetConnectionsCount(), 1);
}

// The line of the session's end in the log, by its level.
std::string EndLine(const std::string& log) {
  for (const char* level : {"ERROR: ", "INFO: ", "DEBUG: "}) {
    for (size_t at = log.find(level); at != std::string::npos; at = log.find(level, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find(" read:") != std::string::npos ||
          line.find(" disconnect:") != std::string::npos) {
        return line;
      }
    }
  }
  return "";
}

// A client that ends its session in order is no error in the log; only a
// connection that breaks is.
TEST_F(WebServerTest, OnlyABrokenConnectionIsLoggedAsAnError) {
  server_test::LogCapture log;
  // Debug lines have to reach the log for two of the cases. The destructor switches the mode back
  // even when an ASSERT leaves the test early.
  struct DebugOn {
    DebugOn() { logger::SetDebugMode(true); }
    ~DebugOn() { logger::SetDebugMode(false); }
  } debug_on;
  struct Case {
    const char* what;
    std::function<void(WsClient&)> end;
    const char* level;
  };
  // The same client code ends the session in four ways; the level depends on how the connection
  // ended and, for a close handshake, also on the close code.
  const Case cases[] = {
      {"close handshake", [](WsClient& c) { c.CloseWith(websocket::close_code::normal); },
       "DEBUG: "},
      {"going away", [](WsClient& c) { c.CloseWith(websocket::close_code::going_away); }, "INFO: "},
      {"orderly shutdown", [](WsClient& c) { c.DropSocket(false); }, "DEBUG: "},
      {"reset", [](WsClient& c) { c.DropSocket(true); }, "ERROR: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t seen = 0;  // what the log held before the end
    {
      WsClient ws(port_, server_->Keys().Add("admin"));
      ASSERT_TRUE(ws.Open());
      ws.Send(Request("ping", "1"));
      ASSERT_EQ(ws.ReplyTo("1")["code"], 0);
      // Taken just before the end, so that lines from earlier cases are not mistaken for this
      // one's.
      seen = log.Text().size();
      c.end(ws);
    }
    for (int i = 0; i < 300 && server_->Sessions() > 0; ++i) std::this_thread::sleep_for(10ms);
    const std::string line = EndLine(log.Text().substr(seen));
    // rfind with position 0 tests whether the line starts with the level. An empty line, when
    // nothing was logged, fails as well.
    EXPECT_EQ(line.rfind(c.level, 0), 0u) << line;
  }
}

// The size of a series is its blocks in bytes, headers included: 201 rows
// take two blocks of 200 x 20 + 50 bytes.
TEST_F(WebServerTest, ApiBoundaryGivesTheSizeOfTheSeriesBlocks) {
  ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  AddSeriesTo("b1", {77});
  // Opens the base for the test itself, under -1 where a session would stand, so that Db() can be
  // written to. The matching Disconnect below leaves the base closed for the request.
  ASSERT_FALSE(bases_->Connect("b1", -1, "test"));
  for (int64_t t = 1; t <= 201; ++t) {
    ASSERT_TRUE(MustGet("b1")->Db()->Add(77, t, uint8_t{1}, {}).ok()) << t;
  }
  ASSERT_FALSE(bases_->Disconnect("b1", -1));
  const std::string key = "&session-uid=" + server_->Keys().Add("admin");
  ReplyT r = Get(port_, "/api/getboundary?baseName=b1&serId=77" + key);
  EXPECT_EQ(r.status, 200);
  // Two blocks of 4050 bytes are 8100, shown as 8.10 KB, so a KB here is 1000 bytes. One row fewer
  // would fit in a single block.
  EXPECT_NE(r.body.find(R"("Count":201,"Size":"8.10 KB")"), std::string::npos) << r.body;
}

TEST(WebServerStart, DisabledMeansNoListener) {
  core::testing::TestDir dir;
  asio::io_context ioc;
  // Port 0 lets the system pick a free port. Closing the acceptor leaves that number with no
  // listener, so a later connection succeeds only if the server opened it.
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = probe.local_endpoint().port();
  probe.close();
  const std::string file = dir.path() + "/config.db.json";
  std::ofstream(file) << R"({"web_client_api": {"enable": false, "address": "127.0.0.1", "port": )"
                      << port << "}}";
  ASSERT_TRUE(config::NewOptions(file).ok());
  // Being switched off in the configuration is no error: the call succeeds and just opens nothing.
  EXPECT_FALSE(StartWebServer(core::Bases, config::Cfg()));
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  StopWebServer();
}

}  // namespace
}  // namespace server::web
