// wmic's CSV output as the hardware profile reads it.
#include <gtest/gtest.h>

#include "systemstate/systemstate.h"

namespace orvane::systemstate {
namespace {

TEST(WmicCSV, Rows) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CSVRow> want;
  } cases[] = {
      // Piped wmic output: a blank line first and "\r\r\n" line ends. The
      // last column's header must not keep a carriage return.
      {"wmic pipe output",
       "\r\r\nNode,TotalPhysicalMemory\r\r\nHOST,17179869184\r\r\n",
       {{{"Node", "HOST"}, {"TotalPhysicalMemory", "17179869184"}}}},
      {"blank lines between records",
       "\n\r\n   \r\nNode,Name\n\nHOST,C:\n\nHOST,D:\n",
       {{{"Node", "HOST"}, {"Name", "C:"}}, {{"Node", "HOST"}, {"Name", "D:"}}}},
      // Data cells are trimmed at both ends; header cells only at the start.
      {"white space",
       " Node,Name  \nHOST ,  Intel(R) Core(TM) i7  \t\n",
       {{{"Node", "HOST"}, {"Name  ", "Intel(R) Core(TM) i7"}}}},
      {"quotes",
       "\"Name\",\"MACAddress\"\n\"Ethernet, 2\",\"00:11:22:33:44:55\"\nWi\"Fi,\"a\"b\"\n",
       {{{"Name", "Ethernet, 2"}, {"MACAddress", "00:11:22:33:44:55"}},
        {{"Name", "Wi\"Fi"}, {"MACAddress", "a\"b"}}}},
      {"short and long records",
       "Node,Name,Size,Model\nHOST,disk0\nHOST,disk1,10,m,extra\n",
       {{{"Node", "HOST"}, {"Name", "disk0"}},
        {{"Node", "HOST"}, {"Name", "disk1"}, {"Size", "10"}, {"Model", "m"}}}},
      {"empty trailing cell",
       "Node,Name,VolumeName\r\nHOST,C:,\r\n",
       {{{"Node", "HOST"}, {"Name", "C:"}, {"VolumeName", ""}}}},
      {"header only", "Node,Name\r\r\n", {}},
      {"nothing", "\r\r\n\r\r\n", {}},
      {"no final line end", "Node,Name\nHOST,x\r", {{{"Node", "HOST"}, {"Name", "x"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(allCSVRows(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace orvane::systemstate
