// Stands in for systemctl in the tests: hands its arguments to the test's
// manager over the unix socket named by FAKE_SYSTEMCTL_SOCKET and answers
// with what the manager says (exit code and standard output).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("FAKE_SYSTEMCTL_SOCKET");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof addr.sun_path) {
    std::fputs("fake systemctl: FAKE_SYSTEMCTL_SOCKET is not set\n", stderr);
    return 99;
  }
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("fake systemctl: connect");
    return 99;
  }
  std::string request;
  for (int i = 1; i < argc; ++i) request.append(argv[i], std::strlen(argv[i]) + 1);
  for (size_t done = 0; done < request.size();) {
    const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
    if (n <= 0) return 99;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (reply.empty()) return 99;
  std::fwrite(reply.data() + 1, 1, reply.size() - 1, stdout);
  return static_cast<unsigned char>(reply[0]);
}
