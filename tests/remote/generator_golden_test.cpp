// The generator's output for IPrintDeviceClient, compared with the text kept
// in golden/print_device_client.inc. When the generator changes on purpose,
// replace that file with the new sections (the failure shows the diff).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// From the line `marker` up to the next section marker ("// ---- ").
std::string Section(const std::string& text, const std::string& marker) {
  const std::size_t start = text.find(marker);
  if (start == std::string::npos) return "(no section " + marker + ")\n";
  const std::size_t end = text.find("\n// ---- ", start + marker.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

TEST(Generator, WritesThePrintDeviceClientProxyAndStubAsKept) {
  const std::string generated = KORVEL_GENERATED_SOURCES;
  const std::string actual = Section(ReadFile(generated + "/korvelproxy.inc"), "// ---- PrintDeviceClientProxy") +
                             Section(ReadFile(generated + "/korvelstub.inc"), "// ---- PrintDeviceClientStub");
  EXPECT_EQ(actual, ReadFile(std::string(KORVEL_GOLDEN_DIR) + "/print_device_client.inc"));
}

}  // namespace
