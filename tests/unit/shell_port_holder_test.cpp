// Finding the process that listens on a port, from /proc's socket tables and open files.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "port_holder.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using bk::shell::find_port_holder;
using bk::shell::listening_inodes;

// Checks the two steps from a port number to a process, using made-up socket tables and a made-up
// proc folder. listening_inodes picks the inodes of listening sockets out of a table's text;
// find_port_holder looks for a process with an open file linked to such an inode and reports its
// number, name and arguments. The folder is passed in as a parameter, so no test depends on what
// really runs on the machine.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Ports are in hexadecimal after the colon: 2DBF is 0x2D * 256 + 0xBF = 11520 + 191 = 11711, and
// 2DFC is 11520 + 252 = 11772. State 0A is listening, 01 established.
std::string row(const std::string& local, const std::string& state, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ListeningInodes, OnlyListeningSocketsOnThatPortCount) {
  const std::string table = kHeader +
                            row("00000000:2DBF", "0A", "501") +     // 11711, listening on every address
                            row("0100007F:2DBF", "01", "502") +     // 11711, an established connection
                            row("0100007F:2DFC", "0A", "503") +     // 11772
                            row("0100007F:2DBF", "0A", "0") +       // no inode: a socket being torn down
                            "   1: garbage\n";
  EXPECT_EQ(listening_inodes(table, 11711), (std::vector<std::uint64_t>{501}));
  EXPECT_EQ(listening_inodes(table, 11772), (std::vector<std::uint64_t>{503}));
  EXPECT_TRUE(listening_inodes(table, 11773).empty());
  EXPECT_TRUE(listening_inodes("", 11711).empty());
}

TEST(ListeningInodes, ReadsIpv6Tables) {
  // An IPv6 address takes 32 digits instead of 8, so the port has to be found by the colon and not
  // by a fixed column.
  const std::string table = kHeader + row("00000000000000000000000000000000:2DFC", "0A", "777");
  EXPECT_EQ(listening_inodes(table, 11772), (std::vector<std::uint64_t>{777}));
}

class FakeProc : public ::testing::Test {
 protected:
  void add_process(int pid, const std::string& comm, const std::string& cmdline, const std::string& socket_link) {
    const fs::path process = proc_ / std::to_string(pid);
    fs::create_directories(process / "fd");
    bk::test::write_file(process / "comm", comm + "\n");
    bk::test::write_file(process / "cmdline", cmdline);
    fs::create_symlink("/dev/null", process / "fd" / "0");
    // The target does not exist as a file, so the link's own text has to be read; following it
    // would fail.
    fs::create_symlink(socket_link, process / "fd" / "7");
  }
  bk::test::TempDir temp_;
  // Members are initialized in the order they are declared, so temp_ must stay above proc_, which
  // reads its path.
  fs::path proc_ = temp_.path() / "proc";
};

TEST_F(FakeProc, NamesTheProcessWhoseOpenFileIsTheListeningSocket) {
  fs::create_directories(proc_ / "net");
  bk::test::write_file(proc_ / "net" / "tcp", kHeader + row("0100007F:2DBF", "01", "900"));
  bk::test::write_file(proc_ / "net" / "tcp6", kHeader + row("00000000000000000000000000000000:2DBF", "0A", "901"));
  // The length is passed because the arguments are separated by NUL bytes, at which a plain C
  // string would end: 7 + 1 + 2 + 1 + 11 = 22.
  add_process(40, "python3", std::string("python3\0-m\0http.server", 22), "socket:[900]");  // a client only
  add_process(41, "bkagent", std::string("/usr/bin/bkagent\0--data\0/srv/bk", 31), "socket:[901]");
  fs::create_directories(proc_ / "self");  // not a process number: skipped

  const auto holder = find_port_holder(11711, proc_);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, 41);
  EXPECT_EQ(holder->program, "bkagent");
  EXPECT_EQ(holder->command_line, (std::vector<std::string>{"/usr/bin/bkagent", "--data", "/srv/bk"}));
}

TEST_F(FakeProc, NoneWhenNoVisibleProcessHoldsTheSocket) {
  fs::create_directories(proc_ / "net");
  bk::test::write_file(proc_ / "net" / "tcp", kHeader + row("00000000:2DBF", "0A", "900"));
  // Inode 9000 begins with the wanted 900, so comparing by prefix would name this process by
  // mistake.
  add_process(40, "bkagent", "bkagent", "socket:[9000]");
  EXPECT_FALSE(find_port_holder(11711, proc_));
  EXPECT_FALSE(find_port_holder(11772, proc_)) << "nothing listens there";
}

}  // namespace
