// An in-process TCP server on an ephemeral loopback port, over a real
// catalogue of bases in a scratch folder and a users registry of its own:
// "admin" with every right and "reader" with none. Session times follow a
// clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/bases/bases_fixture_for_test.h"
#include "foundation/cust_error/error.h"
#include "server/registry/connections.h"
#include "server/registry/project.h"
#include "server/registry/users.h"
#include "server/tcp/transport/server.h"
#include "tcp_client/client.h"

namespace server::tcp::testing {

inline constexpr const char* kAdminPassword = "s3cret";
inline constexpr const char* kReaderPassword = "r3ad";

class ServerFixture : public core::testing::BasesFixture {
 protected:
  void SetUp() override {
    saved_bases_ = core::Bases;
    ASSERT_FALSE(bases_->Init());
    core::Bases = bases_.get();
    ASSERT_FALSE(prj_.OpenWithKey(Tmp() + "/prj/main.cfg", "0123456789abcdef0123456789abcdef"));
    users_ = std::make_unique<LoginsT>(prj_.DB(), LoginsOptionsT{Tmp() + "/", {}});
    AddUser("admin", kAdminPassword, AllRights());
    PermissionT none;
    AddUser("reader", kReaderPassword, none);
  }

  void TearDown() override {
    if (server_) server_->Dispose();
    server_.reset();
    core::Bases = saved_bases_;
  }

  void AddUser(const std::string& login, const std::string& password, PermissionT p) {
    UserT u;
    u.Login = login;
    u.Salt = LoginsT::NewSalt();
    u.Password = PasswordDigest(password, u.Salt);
    u.Permission = std::move(p);
    auto r = users_->Add(u);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  TcpServerOptions Options() {
    TcpServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.port_zero_is_ephemeral = true;
    o.try_connect = try_connect_;
    o.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_s_.load()));
    };
    o.run_sweeper = false;
    o.users = users_.get();
    o.connects = &connects_;
    o.bases = bases_.get();
    o.login_guard = &guard_;
    return o;
  }

  void StartServer() { StartServer(Options()); }
  void StartServer(TcpServerOptions o) {
    server_ = std::make_unique<TcpServerT>(std::move(o));
    auto err = server_->Start();
    ASSERT_FALSE(err) << err.Text();
  }

  tcp_client::ClientT Dial(const std::string& from = "") {
    tcp_client::ClientT c;
    auto err = c.Connect("127.0.0.1", server_->Port(), from);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // A logged-in client; its uid in `uid` when given.
  tcp_client::ClientT LoggedIn(const std::string& login = "admin",
                               const std::string& password = kAdminPassword,
                               std::string* uid = nullptr, const std::string& from = "") {
    tcp_client::ClientT c = Dial(from);
    auto u = c.Login(login, password);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    if (uid != nullptr && u.ok()) *uid = *u;
    return c;
  }

  // Waits until the server has stored the session `uid` as dropped.
  void WaitDropped(const std::string& uid) {
    for (int i = 0; i < 5000 && !server_->Sessions().IsDropped(uid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(server_->Sessions().IsDropped(uid));
  }

  void AddBase(const std::string& name) { ASSERT_FALSE(bases_->Add(Settings(name, Data()))); }
  int64_t CatalogueConnections(const std::string& name) {
    auto b = bases_->Get(name);
    return b.ok() ? (*b)->GetConnectionsCount() : -1;
  }

  // The text a reply carries for the error `e`.
  static std::string ErrText(const cust_error::ErrorEntry& e) {
    return cust_error::Error(e).Text();
  }

  static std::vector<uint8_t> OpenPayload(int64_t id, const std::string& name) {
    tcp_client::PayloadT p;
    p.I(id).S(name);
    return p.bytes;
  }
  static std::vector<uint8_t> IdPayload(int64_t id) {
    tcp_client::PayloadT p;
    p.I(id);
    return p.bytes;
  }

  core::BasesT* saved_bases_ = nullptr;
  ProjectT prj_;
  std::unique_ptr<LoginsT> users_;
  Con connects_;
  // Refusals answered at once unless a test sets its own back-off.
  static LoginGuardT::OptionsT NoBackOff() {
    LoginGuardT::OptionsT o;
    o.first_delay = o.max_delay = std::chrono::milliseconds(0);
    return o;
  }
  LoginGuardT guard_{NoBackOff()};
  int64_t try_connect_ = 3;
  std::atomic<int64_t> now_s_{1'700'000'000};
  std::unique_ptr<TcpServerT> server_;
};

}  // namespace server::tcp::testing
