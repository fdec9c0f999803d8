// Expectations shared by the text tests.
#ifndef KORVEL_TESTS_TEXT_TEXT_EXPECTATIONS_H
#define KORVEL_TESTS_TEXT_TEXT_EXPECTATIONS_H

#include <lumo/testing.h>

#include <gtest/gtest.h>

#include <string>

namespace korvel_text_test {

// Exactly one report, the one FromString makes for a text that names no value
// of `enumeration`; the given text appears literally, as the value of the format.
inline void ExpectNotAValueReport(const lumo::testing::Capture& capture, const std::string& enumeration,
                                  const std::string& given) {
  const auto reports = capture.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "Value is not a " + enumeration + ": " + given);
  EXPECT_EQ(reports[0].severity, 1);
  EXPECT_EQ(reports[0].code, 11504);
  EXPECT_EQ(reports[0].file, "korvel_tostring");
  EXPECT_EQ(reports[0].function, "vemra::iface::Korvel::FromString");
  EXPECT_EQ(reports[0].component, "KORVEL");
}

}  // namespace korvel_text_test

#endif  // KORVEL_TESTS_TEXT_TEXT_EXPECTATIONS_H
