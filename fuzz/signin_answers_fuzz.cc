// Hands arbitrary bodies, with a status picked by the first byte, to the
// sign-in calls as the account server's answers: the device code, the
// device token (polled and exchanged) and the e-mail login. The decoders
// are private to the sign-in client, so the answers travel over a loopback
// server of this fuzzer's own, as they would in use. Anything but a result or a clean error is a
// finding.
//
//   build/fuzzers/fuzz/signin_answers_fuzz -max_total_time=60
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "net/client.h"
#include "signin/account.h"

namespace {

std::mutex mu;
std::string answer;  // the whole HTTP answer to every request

// A keep-alive HTTP server on loopback that answers every request with
// `answer` in one write (the test kit's server waits on Nagle's algorithm
// between header and body, which costs 40 ms a request).
int serve() {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    __builtin_trap();
  }
  std::thread([ls] {
    for (;;) {
      const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in;
        char buf[16384];
        for (;;) {
          // One request: the head, then a body of its Content-Length.
          size_t end;
          while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
              ::close(c);
              return;
            }
            in.append(buf, static_cast<size_t>(n));
          }
          size_t bodyLen = 0;
          const size_t cl = in.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) bodyLen = std::stoul(in.substr(cl + 16));
          while (in.size() < end + 4 + bodyLen) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
              ::close(c);
              return;
            }
            in.append(buf, static_cast<size_t>(n));
          }
          in.erase(0, end + 4 + bodyLen);
          std::string out;
          {
            std::lock_guard lock(mu);
            out = answer;
          }
          if (::write(c, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            ::close(c);
            return;
          }
        }
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Answers are read with a limit well below this.
  if (size < 1 || size > (256u << 10)) return 0;
  static const int port = serve();
  static const velko::signin::Client client{"http://127.0.0.1:" + std::to_string(port),
                                            std::make_shared<velko::net::Client>()};
  static const int statuses[] = {200, 200, 200, 200, 400, 401, 403, 404, 410, 428, 500, 503};
  {
    const int status = statuses[data[0] % (sizeof statuses / sizeof statuses[0])];
    std::lock_guard lock(mu);
    answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(size - 1) + "\r\n\r\n";
    answer.append(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  const auto& ctx = velko::core::Background();
  auto code = client.StartDeviceCode(ctx, "mac", "darwin", "arm64");
  if (code) {
    if (code->DeviceCode.empty() || code->UserCode.empty() || code->VerifyURL.empty()) __builtin_trap();
    (void)code->BrowserURL();
    if (code->Interval().count() < 1) __builtin_trap();
  }
  auto polled = client.PollDeviceToken(ctx, "dc");
  if (polled && polled->empty()) __builtin_trap();
  auto exchanged = client.ExchangeInstallToken(ctx, "it");
  if (exchanged && exchanged->empty()) __builtin_trap();
  auto login = client.Login(ctx, "a@b.example", "pw", "mac", "darwin", "arm64");
  if (login && login->empty()) __builtin_trap();
  return 0;
}
