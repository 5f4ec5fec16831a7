// Runs web command handlers against a real catalogue in a scratch folder (the
// process's core::Bases for the length of a test) through a session of the
// test's own that connects bases on first use and releases them at its end.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "core/bases/bases_fixture_for_test.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "server/web/commands/command.h"
#include "server/web/commands/web_json.h"

namespace server::web::testing {

// A session holding one catalogue connection per base it used.
class FakeSession final : public SessionI {
 public:
  ~FakeSession() override {
    for (const std::string& b : bases_) (void)core::Bases->Disconnect(b, kKey);
  }
  const std::string& Login() const override { return login_; }
  void SetLogin(std::string login) { login_ = std::move(login); }
  int64_t EventKey() const override { return kKey; }
  const std::string& ClientAddress() const override { return address_; }
  const concurrency::Context& Context() const override { return ctx_; }
  // The process's catalogue and configuration, as the fixtures set them.
  core::BasesT* Bases() const override { return core::Bases; }
  config::CfgT* Config() const override { return config::Cfg(); }
  cust_error::Error DoBaseConnect(std::string_view name, OutPacketT& out) override {
    if (bases_.count(std::string(name))) return {};
    if (cust_error::Error err = core::Bases->Connect(name, kKey, address_)) {
      FillError(out, err, -1);
      return err;
    }
    bases_.insert(std::string(name));
    return {};
  }
  cust_error::Error ConnectBase(std::string_view name) override {
    if (bases_.count(std::string(name))) return cust_error::BaseAlreadyConnect;
    if (cust_error::Error err = core::Bases->Connect(name, kKey, address_)) return err;
    bases_.insert(std::string(name));
    return {};
  }
  cust_error::Result<bool> DisconnectBase(std::string_view name) override {
    if (!bases_.erase(std::string(name))) return false;
    if (cust_error::Error err = core::Bases->Disconnect(name, kKey)) return err;
    return true;
  }
  bool HoldsBase(std::string_view name) const override {
    return bases_.count(std::string(name)) != 0;
  }

  static constexpr int64_t kKey = 77;

 private:
  std::string login_ = "admin";
  std::string address_ = "127.0.0.1:5000";
  concurrency::Context ctx_ = concurrency::Context::Background();
  std::set<std::string> bases_;
};

class CommandsFixture : public core::testing::BasesFixture {
 protected:
  CommandsFixture() {
    const std::string file = Tmp() + "/config.db.json";
    std::ofstream(file) << "{\"db_path\": \"" << Data() << "/\"}";
    auto cfg = config::NewOptions(file);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    core::Bases = bases_.get();
    session_ = std::make_unique<FakeSession>();
  }
  ~CommandsFixture() override {
    session_.reset();
    (void)bases_->Dispose();
    core::Bases = nullptr;
  }

  // Runs the handler on `p` as the dispatcher would (envelope with "cmd"
  // and "id"); `failed` gets whether the handler reported a failure.
  OutPacketT Run(HandlerFn h, const Json& p, bool* failed = nullptr) {
    InPacketT in{"cmd", "1", p};
    OutPacketT out{"cmd", "1", nullptr, 0, "", ""};
    cust_error::Error err = h(in, out, *session_);
    if (failed != nullptr) *failed = static_cast<bool>(err);
    EXPECT_EQ(static_cast<bool>(err), out.Code != 0) << out.Description;
    // A page written as text is read back as a client reads it.
    if (!out.Data().empty()) {
      out.Param["Data"] = OJson::parse(out.Data());
      out.DataText.clear();
      out.DataAt = 0;
    }
    return out;
  }
  // The code of the reply to `p`.
  int64_t Code(HandlerFn h, const Json& p) { return Run(h, p).Code; }

  void MakeBase(const std::string& name) {
    ASSERT_FALSE(bases_->Add(Settings(name, Data(), "fs")));
  }

  std::unique_ptr<FakeSession> session_;
};

}  // namespace server::web::testing
