// A users registry of a test's own on a scratch store, with the logins whose
// sessions its changes ended and the protected first user on demand: what
// the user command tests of both protocols start from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/registry/project.h"
#include "server/registry/user_admin.h"
#include "server/registry/users.h"

namespace server_test {

class TestUsers {
 public:
  // The store goes below `folder`.
  explicit TestUsers(const std::string& folder) {
    EXPECT_FALSE(prj_.OpenWithKey(folder + "/main.cfg", std::string(server::kDefaultUdlKey)));
    users_ = std::make_unique<server::LoginsT>(prj_.DB());
    ender_ = server::SessionEnders().Add(
        [this](const std::string& login) { ended_.push_back(login); });
  }
  ~TestUsers() { server::SessionEnders().Remove(ender_); }
  TestUsers(const TestUsers&) = delete;
  TestUsers& operator=(const TestUsers&) = delete;

  server::LoginsT& Users() { return *users_; }
  // Logins whose live sessions a change or removal ended, in order.
  const std::vector<std::string>& Ended() const { return ended_; }

  // Registers the protected first user: id 0, "admin", every right.
  void MakeAdmin() {
    server::UserT admin;
    admin.ID = 0;
    admin.Login = "admin";
    admin.Salt = server::LoginsT::NewSalt();
    admin.Password = server::PasswordDigest("initial", admin.Salt);
    admin.Permission = server::AllRights();
    ASSERT_FALSE(users_->Set(admin));
  }

 private:
  server::ProjectT prj_;
  std::unique_ptr<server::LoginsT> users_;
  int ender_ = -1;
  std::vector<std::string> ended_;
};

}  // namespace server_test
