#include "launcher.hpp"

#include <cxxabi.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/app.hpp"
#include "app/services/leftover_sweep.hpp"
#include "app/db/database.hpp"
#include "app/services/pdf/pdf_intake.hpp"
#include "app/services/register/invoice_bulk.hpp"
#include "app/util/log.hpp"
#include "app/util/platform.hpp"
#include "config.hpp"
#include "port_utils.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::atomic<App*> g_serving_app{nullptr};
std::atomic<bool> g_interrupted{false};

void print_interrupted() { std::cout << "\n  FENRA stopped by user." << std::endl; }

// Signals are taken by one thread with sigwait, so that no handler runs inside the server's
// locks. Ctrl+C before serving has begun ends the program at once.
void start_signal_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_interrupted = true;
    if (App* app = g_serving_app.load()) {
      app->server.stop();
    } else {
      if (sig == SIGINT) print_interrupted();
      std::_Exit(0);
    }
  }).detach();
}

std::string exception_type(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return out;
}

int run(const fs::path& bundle_dir, const fs::path& data_dir, bool packaged) {
  platform::set_env("FENRA_BUNDLE_DIR", bundle_dir.string());
  platform::set_env("FENRA_DATA_DIR", data_dir.string());
  platform::set_env("FENRA_FROZEN", packaged ? "1" : "0");
  for (const char* sub : {"instance", "uploads", "uploads/invoices"}) fs::create_directories(data_dir / sub);

  const Config& config = Config::instance();
  auto app = create_app();
  // What killed runs left goes now; the lock is held until the program ends.
  const auto running = sweep_leftovers_at_start_up(*app->db, config.BASE_DIR, config.UPLOAD_FOLDER);
  const int port = find_available_port("127.0.0.1", 5000, 10);
  app->db->create_all();
  // After a crash mid-upload: no stored PDF without its invoice, no invoice silently without its PDF.
  if (running->alone()) {
    recover_interrupted_intake(*app->db);
    // A deletion from the dashboard can be undone only while the program that made it runs.
    try {
      Session s = app->db->session(SessionIntent::kWrite);
      retire_deleted(s, std::nullopt);
    } catch (const std::exception& e) {
      logger("app")->error("Deleted invoices kept for undo could not be retired: {}", e.what());
    }
  }
  start_text_indexer(*app);
  // Bound (and listening) before the address is printed: a client that connects as soon as it
  // reads the banner waits in the listen queue until serving begins, instead of being refused.
  bind_server(*app, port);
  const std::string version = config.APP_VERSION.empty() ? "?" : config.APP_VERSION;
  std::cout << banner(version, "127.0.0.1", port, data_dir, bundle_dir, packaged) << std::flush;

  std::thread(open_browser, std::string("127.0.0.1"), port).detach();
  g_serving_app = app.get();
  if (!g_interrupted) listen_server(*app);
  g_serving_app = nullptr;
  if (g_interrupted) {
    print_interrupted();
    return 0;
  }
  throw std::runtime_error("the server stopped unexpectedly");
}

}  // namespace

std::string banner(const std::string& version, const std::string& host, int port, const fs::path& data_dir,
                   const fs::path& bundle_dir, bool packaged) {
  const std::string rule(50, '=');
  std::string out = "\n" + rule + "\n";
  out += "  FENRA v" + version + "\n";
  out += "  http://" + host + ":" + std::to_string(port) + "\n";
  out += "  Data: " + data_dir.string() + "\n";
  if (packaged) out += "  Bundle: " + bundle_dir.string() + "\n";
  out += "  Press Ctrl+C to stop\n";
  out += rule + "\n\n";
  return out;
}

void open_browser(const std::string& host, int port) {
  if (wait_for_server(host, port)) {
    const std::string url = "http://" + host + ":" + std::to_string(port);
    std::cout << "  Opening browser: " << url << std::endl;
    platform::open_in_browser(url);
  } else {
    std::cout << "  \u26a0\ufe0f  Server did not respond within timeout \u2014 skipping browser" << std::endl;
  }
}

int launcher_main(bool packaged_build) {
  // glibc raises both thresholds to the largest buffer freed so far, after which free memory up to
  // twice that size stays with each thread's heap and malloc_trim cannot hand it back: after a
  // few large imports an idle program kept tens of megabytes. Fixed thresholds map each large
  // buffer (an upload, a workbook) on its own and give back a heap's free top past 2 MiB.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // Step 1, outside the guard: a data folder that cannot be made ends with the system's report.
  set_build_packaged_flag(packaged_build);
  const fs::path bundle_dir = packaged_build ? packaged_bundle_dir() : source_root();
  const fs::path data_dir = user_data_dir();
  fs::create_directories(data_dir);
  start_signal_thread();

  try {
    return run(bundle_dir, data_dir, packaged_build);
  } catch (const std::exception& e) {
    std::cout << "\n  ERROR: " << e.what() << std::endl;
    std::cerr << "Trace: fenra main\n  "
              << exception_type(e) << ": " << e.what() << std::endl;
    if (packaged_build) {
      std::cout << "\nPress Enter to close..." << std::flush;
      std::string line;
      std::getline(std::cin, line);
    }
    return 1;
  }
}

}  // namespace fenra
