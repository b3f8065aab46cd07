#include "testing/support/listening_port.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace testsupport {

int ListeningPort(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    // The inodes of the process's sockets, then a listening one on 127.0.0.1 among them
    // (state 0A in /proc/net/tcp; addresses in hexadecimal, the address in network order).
    std::set<std::string> inodes;
    std::error_code gone;
    for (const auto& entry : std::filesystem::directory_iterator(fdDir, gone)) {
      std::error_code ec;  // a descriptor closed meanwhile
      std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >>
          inode;
      if (state == "0A" && local.starts_with("0100007F:") && inodes.contains(inode)) {
        return std::stoi(local.substr(9), nullptr, 16);
      }
    }
    if (gone || std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport
