// Start-up time of `linkpipe serve`: from the spawn of the process to the first 200 answer of
// GET /api/health, on an empty data directory (cold: data files made, every migration applied) and
// on an already migrated one (warm). The health check is polled every millisecond over a raw
// loopback socket. Prints each run and the median per case, and the median CPU time (user +
// system) of the server process over its whole life, the steadier figure on a busy machine.
//   bench_startup <linkpipe binary> [runs=10] [port=18391]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool healthy(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /api/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      ssize_t n = read(fd, buf, sizeof buf - 1);
      ok = n > 12 && std::string(buf, static_cast<size_t>(n)).find(" 200 ") != std::string::npos;
    }
  }
  close(fd);
  return ok;
}

struct Run {
  double ms = -1;     // spawn to the first healthy answer; -1 when the server died first
  double cpuMs = 0;   // user + system CPU of the whole server process (start to exit)
};

double cpuOf(const rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

Run once(const std::string& bin, const std::string& dir, int port) {
  std::string http = "--http=127.0.0.1:" + std::to_string(port);
  std::string dirFlag = "--dir=" + dir;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(bin.c_str(), bin.c_str(), "serve", http.c_str(), dirFlag.c_str(), nullptr);
    _exit(127);
  }
  Run r;
  rusage ru{};
  for (;;) {
    if (healthy(port)) {
      r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if (wait4(pid, nullptr, WNOHANG, &ru) == pid) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  wait4(pid, nullptr, 0, &ru);
  r.cpuMs = cpuOf(ru);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char* name, const std::vector<Run>& runs, int target) {
  std::vector<double> ms, cpu;
  for (const auto& r : runs) {
    ms.push_back(r.ms);
    cpu.push_back(r.cpuMs);
  }
  std::printf("%-5s ms:", name);
  for (double x : ms) std::printf(" %.1f", x);
  std::printf("\n%-5s median %.1f ms (target <= %d ms); median CPU of the whole process %.1f ms\n",
              name, median(ms), target, median(cpu));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <linkpipe binary> [runs] [port]\n", argv[0]);
    return 2;
  }
  std::string bin = std::filesystem::absolute(argv[1]).string();
  int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  int port = argc > 3 ? std::atoi(argv[3]) : 18391;
  auto root = std::filesystem::temp_directory_path() / ("lpstartup-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);

  std::vector<Run> cold, warm;
  for (int i = 0; i < runs; ++i) {
    Run r = once(bin, (root / ("cold" + std::to_string(i))).string(), port);
    if (r.ms < 0) {
      std::fprintf(stderr, "serve exited before answering\n");
      return 1;
    }
    cold.push_back(r);
  }
  std::string warmDir = (root / "warm").string();
  once(bin, warmDir, port);  // migrate once
  for (int i = 0; i < runs; ++i) warm.push_back(once(bin, warmDir, port));
  std::filesystem::remove_all(root);

  report("cold", cold, 300);
  report("warm", warm, 100);
  return 0;
}
