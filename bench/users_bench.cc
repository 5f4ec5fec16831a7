// Login checks of the users registry. BM_ValidateLogin: calls per second from
// 16 threads against a registry of 1,000 users, each call with a correct
// proof (two MD5 digests, the shared lock, the address check).
// BM_TcpLoginCheck: the TCP login's registry work for one connection (the
// salt of the login, then the proof) against 10,000 users, and 1,000 beside
// it, in microseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/registry/project.h"
#include "server/registry/users.h"

namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

struct FixtureT {
  server::ProjectT prj;
  std::unique_ptr<server::LoginsT> users;
  std::vector<std::string> logins;
  std::vector<std::string> proofs;
};

FixtureT* MakeFixture(int count) {
  auto* f = new FixtureT();
  std::string dir = "/tmp/users_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) dir = "/tmp";
  if (f->prj.OpenWithKey(dir + "/cfg/main.cfg", std::string(server::kDefaultUdlKey))) {
    std::abort();
  }
  f->users = std::make_unique<server::LoginsT>(f->prj.DB(), server::LoginsOptionsT{dir + "/", {}});
  for (int i = 0; i < count; ++i) {
    server::UserT u;
    u.Login = "user" + std::to_string(i);
    u.Salt = server::LoginsT::NewSalt();
    u.Password = server::PasswordDigest("password" + std::to_string(i), u.Salt);
    if (!f->users->Add(u).ok()) std::abort();
    f->logins.push_back(u.Login);
    f->proofs.push_back(server::LoginProof(u.Password, kKey));
  }
  return f;
}

// One registry per size, made on first use and kept for the process.
FixtureT& Fixture(int count) {
  static std::mutex mu;
  static std::map<int, FixtureT*> made;
  std::lock_guard l(mu);
  FixtureT*& f = made[count];
  if (f == nullptr) f = MakeFixture(count);
  return *f;
}

void BM_ValidateLogin(benchmark::State& state) {
  FixtureT& f = Fixture(1000);
  size_t i = static_cast<size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    size_t n = i++ % f.logins.size();
    auto user = f.users->ValidateLogin(f.logins[n], f.proofs[n], kKey, "10.0.0.5:51234");
    if (!user.ok()) state.SkipWithError("login refused");
    benchmark::DoNotOptimize(user);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateLogin)->Threads(1)->Threads(16)->UseRealTime();

void BM_TcpLoginCheck(benchmark::State& state) {
  FixtureT& f = Fixture(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // Spread over the registry so that no one record stays in the cache.
    size_t n = (i++ * 7919) % f.logins.size();
    server::LoginSaltT salt = f.users->GetLoginSalt(f.logins[n]);
    benchmark::DoNotOptimize(salt);
    auto user = f.users->ValidateLogin(f.logins[n], f.proofs[n], kKey, "10.0.0.5:51234");
    if (!user.ok()) state.SkipWithError("login refused");
    benchmark::DoNotOptimize(user);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpLoginCheck)->Arg(1000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
