// The JUnit file of a run of two scenarios, one passing and one failing,
// validated against the required parts of the format (junit.xsd, libxml2),
// and what a CI system shows of it: counts, times, the failure, system-out.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>

#include "junit.h"
#include "support/vboard_run.h"
#include "support/xml_schema.h"

namespace vboard::testing {
namespace {

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

std::string validate(xmlDoc* doc) { return test_support::validate_against(doc, JUNIT_XSD); }

std::string xpath(xmlDoc* doc, const std::string& expression) {
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(doc),
                                                                          xmlXPathFreeContext);
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(("string(" + expression + ")").c_str()), context.get()),
      xmlXPathFreeObject);
  return result && result->stringval != nullptr ? reinterpret_cast<const char*>(result->stringval) : "";
}

TEST(Junit, TwoScenariosGiveAValidReportWithTheFailureAndTheSerialOutput) {
  ScratchDir dir;
  const auto pass = dir.write("pass.yaml", "name: mid-scale\nsteps:\n  - set-input: const:1.65\n  - wait-serial: \"1638\\n\\r\"\n");
  const auto fail = dir.write("fail.yaml", "name: <wrong> & \"odd\"\ntimeout: 20ms\nsteps:\n  - wait-serial: \"9999\"\n");
  const auto junit = dir.file("results.xml");
  const auto p =
      run_vboard("--scenario " + pass.string() + " --scenario " + fail.string() + " --junit " + junit.string(), dir);
  EXPECT_EQ(p.exit_code, 21) << p.stderr_text;

  Doc doc(xmlReadFile(junit.c_str(), nullptr, XML_PARSE_NONET), xmlFreeDoc);
  ASSERT_NE(doc, nullptr) << slurp(junit);
  EXPECT_EQ(validate(doc.get()), "") << slurp(junit);

  EXPECT_EQ(xpath(doc.get(), "/testsuites/testsuite/@tests"), "2");
  EXPECT_EQ(xpath(doc.get(), "/testsuites/testsuite/@failures"), "1");
  EXPECT_EQ(xpath(doc.get(), "/testsuites/testsuite/@errors"), "0");
  EXPECT_EQ(xpath(doc.get(), "//testcase[1]/@name"), "mid-scale");
  EXPECT_EQ(xpath(doc.get(), "//testcase[1]/@classname"), "pass");
  EXPECT_EQ(xpath(doc.get(), "//testcase[1]/@time"), "0.006285");  // virtual seconds
  EXPECT_EQ(xpath(doc.get(), "count(//testcase[1]/failure)"), "0");
  EXPECT_EQ(xpath(doc.get(), "//testcase[1]/system-out"), "1638\n\r");  // LF then CR survive
  EXPECT_EQ(xpath(doc.get(), "//testcase[2]/@name"), "<wrong> & \"odd\"");
  EXPECT_EQ(xpath(doc.get(), "//testcase[2]/failure/@type"), "timeout");
  EXPECT_EQ(xpath(doc.get(), "//testcase[2]/@time"), "0.020000");
  EXPECT_NE(xpath(doc.get(), "//testcase[2]/failure/@message").find("timeout at t=0.020000 s waiting for \"9999\""),
            std::string::npos);
}

TEST(Junit, BytesXmlCannotCarryAreWrittenOut) {
  vboard::ci::TestCase c{"fault", "vboard", 0.5, ExitCode::clock_off, "clock off", std::string("a\x01\xff", 3)};
  const auto xml = vboard::ci::junit_xml({c}, "2025-01-31T12:00:00", "host");
  Doc doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "junit.xml", nullptr, XML_PARSE_NONET), xmlFreeDoc);
  ASSERT_NE(doc, nullptr) << xml;
  EXPECT_EQ(validate(doc.get()), "") << xml;
  EXPECT_EQ(xpath(doc.get(), "//testcase/system-out"), "a\\x01\\xff");
  EXPECT_EQ(xpath(doc.get(), "//testcase/error/@type"), "clock off");  // a fault is an error, not a failure
  EXPECT_EQ(xpath(doc.get(), "/testsuites/testsuite/@errors"), "1");
}

}  // namespace
}  // namespace vboard::testing
