// Driver of bench/pre_bench.sh (built by that script, not by CMake).
//
//   pre_bench_driver stub PORT_FILE RULES_FILE   serves a gateway on loopback
//   pre_bench_driver run NAME N STDIN_FILE CMD...  runs CMD N times
//   pre_bench_driver parallel NAME N STDIN_FILE CMD...  runs CMD N times at once
//   pre_bench_driver ping NAME N URL             N evaluation requests
//
// The stub answers by API key: "bench-gateway" gets evaluation mode
// "gateway", any other key "local"; every organisation is on an enforcing
// plan with the charter of RULES_FILE, every evaluation is approved and every
// session-state post is accepted.
// `run` reports wall time and CPU time (user + system, the child and what it
// waited for) per call, and the peak resident set size; `parallel` the calls
// that exited 0 (allowed) and 2 (denied), and the wall time until the last
// one ended.
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Report(const char* name, std::vector<double> wallMs, double userMsTotal,
            double sysMsTotal, long maxRssKib) {
  std::sort(wallMs.begin(), wallMs.end());
  double sum = 0;
  for (double w : wallMs) sum += w;
  size_t n = wallMs.size();
  std::printf(
      "%-26s n=%-4zu wall mean %6.2f ms p50 %6.2f p90 %6.2f | cpu user %6.2f sys %6.2f ms | peak "
      "rss %6ld KiB\n",
      name, n, sum / n, wallMs[n / 2], wallMs[n * 9 / 10], userMsTotal / n, sysMsTotal / n,
      maxRssKib);
}

int Stub(const char* portFile, const char* rulesFile) {
  std::string rules = ReadFile(rulesFile);
  std::string charters =
      R"({"items":[{"org_id":"org-bench","charter_id":"ch-bench","version":1,"status":"active","rules":)" +
      rules +
      R"(,"policy_epoch":1,"default_verdict":"approve","issued_at":"2020-01-01T00:00:00Z","schema_version":"v2"}]})";
  httplib::Server svr;
  svr.Get("/v1/orgs/me", [](const httplib::Request& req, httplib::Response& res) {
    std::string mode =
        req.get_header_value("X-Quarn-Api-Key") == "bench-gateway" ? "gateway" : "local";
    res.set_content(R"({"org_id":"org-bench","tier":"team","evaluation_mode":")" + mode + R"("})",
                    "application/json");
  });
  svr.Get("/v1/charters", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(charters, "application/json");
  });
  svr.Post("/v1/tool/evaluate", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"verdict":"approved","action_id":"a-1","receipt":{"record_id":"0123456789abcdef"}})",
        "application/json");
  });
  svr.Post("/v1/sessions/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::ofstream(portFile) << port << "\n";
  svr.listen_after_bind();
  return 0;
}

// Starts CMD with STDIN_FILE as its input and its output discarded.
pid_t Start(const char* stdinFile, char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(stdinFile, O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

int Run(const char* name, int n, const char* stdinFile, char** argv) {
  std::vector<double> wall;
  double userMs = 0, sysMs = 0;
  long maxRss = 0;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    pid_t pid = Start(stdinFile, argv);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    userMs += ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3;
    sysMs += ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
    maxRss = std::max(maxRss, ru.ru_maxrss);
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) {
      std::fprintf(stderr, "%s: unexpected status %d\n", name, status);
      return 1;
    }
  }
  Report(name, wall, userMs, sysMs, maxRss);
  return 0;
}

int Parallel(const char* name, int n, const char* stdinFile, char** argv) {
  auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) pids.push_back(Start(stdinFile, argv));
  int allowed = 0, denied = 0, other = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    (code == 0 ? allowed : code == 2 ? denied : other) += 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%-26s n=%-4d allowed %d, denied %d, other %d | wall until the last %8.1f ms\n",
              name, n, allowed, denied, other, ms);
  return 0;
}

int Ping(const char* name, int n, const char* url) {
  std::vector<double> wall;
  for (int i = 0; i < n; ++i) {
    httplib::Client one(url);  // a fresh connection per request, as the hook makes
    auto start = Clock::now();
    auto res =
        one.Post("/v1/tool/evaluate", R"({"session_id":"","tool_input":null,"tool_name":"Bash"})",
                 "application/json");
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res) return 1;
  }
  Report(name, wall, 0, 0, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stub" && argc == 4) return Stub(argv[2], argv[3]);
  if (mode == "run" && argc >= 6) return Run(argv[2], std::atoi(argv[3]), argv[4], argv + 5);
  if (mode == "parallel" && argc >= 6) {
    return Parallel(argv[2], std::atoi(argv[3]), argv[4], argv + 5);
  }
  if (mode == "ping" && argc == 5) return Ping(argv[2], std::atoi(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: see the comment at the top of pre_bench_driver.cc\n");
  return 64;
}
