#include "server/frame/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/bases/bases.h"
#include "core/bases/state_info.h"
#include "foundation/config/config.h"
#include "foundation/cust_error/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/util/path_validator.h"
#include "server/frame/console_reader.h"
#include "server/frame/init_point.h"
#include "server/frame/options.h"
#include "server/registry/project.h"
#include "server/registry/users.h"

namespace server::frame {

namespace {

constexpr const char* kProgram = "quillon";

std::atomic<ServerRunT*> g_server{nullptr};
std::atomic<StopQueuesT*> g_state{nullptr};

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The stop signals (SIGHUP too: a console run whose terminal closes stops in
// order instead of dying with its rows unwritten); as a service SIGHUP and the
// other signals that stand for the manager's controls, which must never end
// the process.
sigset_t CaughtSignals(bool service) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (service) {
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
  }
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown signal";
  }
}

// Takes the blocked signals of `set` for the whole process and hands them to
// `control` when set (a service), else to the signal queue. Polls its stop
// flag between short waits so it can be joined.
class SignalThreadT {
 public:
  SignalThreadT(StopQueuesT& queues, sigset_t set, std::function<void(int)> control)
      : thread_([this, &queues, set, control = std::move(control)] {
          const timespec step{0, 100'000'000};
          while (!stop_.load()) {
            const int sig = sigtimedwait(&set, nullptr, &step);
            if (sig <= 0) continue;
            if (control) {
              control(sig);
            } else {
              queues.TryPushSignal(sig);
            }
          }
        }) {}
  ~SignalThreadT() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// mkdir -p with the given mode for every folder it creates.
cust_error::Error MakeFolders(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return cust_error::Error::Plain("mkdir " + cur + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return cust_error::Error::Plain("mkdir " + path + ": not a folder");
  }
  return {};
}

core::BasesT* ProcessBases() { return core::Bases; }

}  // namespace

ServerRunT* RunningServer() { return g_server.load(); }
StopQueuesT* ServiceState() { return g_state.load(); }

void EndProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

int RunMain(int argc, char** argv, const PartsT& parts) {
  // Decided before any thread exists: it chooses the signals to block, and
  // every thread inherits the mask.
  const cust_error::Result<bool> detected = DetectService();
  const bool service = detected.value_or(false) && parts.service_control && parts.start_service;
  const sigset_t caught = CaughtSignals(service);
  pthread_sigmask(SIG_BLOCK, &caught, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Started in the background of a shell, the console reader's read would
  // stop the whole process; ignored, the read fails and the reader ends.
  ::signal(SIGTTIN, SIG_IGN);

  (void)core::StateInfo().GetServerInfo();
  const std::string version = std::string(kVersion) + "." + kBuild;
  Print("ВЕЛТО Сервер архивирования. Версия:" + version + "\n");

  // Taken before the options are read: a second instance fails even for -h.
  cust_error::Result<ReleaseFn> lock = GrabLock(kLockName);
  if (!lock.ok()) {
    Print(cust_error::Error(cust_error::MainProcessAlreadyRun).Text() + "\n");
    return -1;
  }
  const ReleaseFn release = *lock;

  config::SetMainPath(GetDefPath());
  const std::string main_path = config::MainPath();
  const std::string default_cfg = main_path + "config.db.json";

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  ParsedOptionsT parsed = ParseOptions(args, default_cfg);
  if (parsed.kind == ParsedOptionsT::kHelp) {
    Print(Usage(kProgram, default_cfg));
    return 0;
  }
  if (parsed.kind == ParsedOptionsT::kError) {
    std::fputs((parsed.error + "\n" + Usage(kProgram, default_cfg)).c_str(), stderr);
    return 2;
  }
  const OptionsT& opts = parsed.options;

  const DebugSwitchesT debug = DebugSwitches(opts.debug);
  logger::SetDebugMode(debug.mode);
  logger::SetDebugLevel(debug.level);
  logger::SetDebugWrite(debug.write);

  const std::string log_folder = GetLogPath(ProcessEnv, detected.value_or(false)) + "log/";
  if (cust_error::Error err = MakeFolders(log_folder, 0755)) {
    Print(err.Text() + "\n");
    return 1;
  }
  logger::Init(log_folder);

  // The file actually read is checked, "./" taken below the data root.
  if (!util::ValidPath(config::ResolvePath(opts.cfg))) {
    logger::ErrorLogger.Println("invalid config path '" + opts.cfg + "'");
    return 1;
  }
  // Without a configuration there is nothing to serve: a failed start, so
  // that a service manager or a script never takes it for a clean stop.
  cust_error::Result<config::CfgT*> cfg = config::NewOptions(opts.cfg);
  if (!cfg.ok()) {
    logger::ErrorLogger.Println(cfg.error().Text());
    release();
    return 1;
  }
  if (cust_error::Error err = Prj().Open(main_path + "cfg/main.cfg")) {
    logger::ErrorLogger.Println(err.Text());
    return 1;
  }

  if (opts.isFlagPassed("cpu")) (*cfg)->StoreCPU(opts.cpu);
  if (opts.isFlagPassed("tp")) (*cfg)->StorePort(opts.tp);

  // Never destroyed: threads that outlive RunMain may still reach them.
  auto* queues = new StopQueuesT;
  g_state.store(queues);

  logger::InfoLogger.Printf("quillon start Версия:{}", version);

  SignalThreadT signal_thread(*queues, caught,
                              service ? parts.service_control : std::function<void(int)>());

  (*cfg)->SetCPU((*cfg)->CPU());

  if (cust_error::Error err = Users().Load()) {
    logger::ErrorLogger.Println("#0001 invalid base configuration:", err.Text());
    return 1;
  }
  if (parts.load_tasks) {
    if (cust_error::Error err = parts.load_tasks()) {
      logger::ErrorLogger.Println(err.Text());
      return 1;
    }
  }
  if (parts.load_schedules) {
    if (cust_error::Error err = parts.load_schedules()) {
      logger::ErrorLogger.Println(err.Text());
      return 1;
    }
  }
  core::BasesOptions bases_opts;
  bases_opts.sorvik.size_db = opts.size;
  bases_opts.repair.size_db = opts.size;
  core::Bases = new core::BasesT(Prj().DB(), nullptr, std::move(bases_opts));
  if (cust_error::Error err = core::Bases->Init()) {
    logger::ErrorLogger.Println(err.Text());
    return 1;
  }
  // Only now: a job due at start must find the catalogue loaded.
  if (parts.start_job_runner) parts.start_job_runner();

  auto* server = new ServerRunT(parts, ProcessBases, ServingT{core::Bases, *cfg});
  g_server.store(server);
  if (!detected.ok()) {
    logger::ErrorLogger.Println("failed to determine if we are running in service: " +
                                detected.error().Text());
    return 1;
  }
  if (service) {
    parts.start_service(*server, *queues);
  } else {
    server->Start(queues);
  }

  if (!ProcessEnv(kLogRootEnv).empty()) {
    // Blocked in read() until a line comes; it only reaches the immortal
    // queues, so it is left running when the process ends.
    std::thread([queues] { RunConsoleReader(0, *queues); }).detach();
  }

  const StopEventT ev = queues->Wait();
  int code = 0;
  switch (ev.source) {
    case StopEventT::kSignal:
      logger::InfoLogger.Println("signal:", SignalName(ev.value));
      break;
    case StopEventT::kState:
      logger::InfoLogger.Println("service state:", ev.value);
      break;
    case StopEventT::kFailure:
      code = ev.value;
      break;
  }
  queues->Close();

  server->Stop();
  if (code == 0) logger::InfoLogger.Println("normal exit");
  release();
  return code;
}

}  // namespace server::frame
