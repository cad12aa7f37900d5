// The observers' bound on diagnostics: a repeat is counted on its first, and
// past the cap different ones are only counted, so that no firmware can
// grow them without end; the fault that ends the run is always kept.
#include <gtest/gtest.h>

#include <string>

#include "analog_inputs.h"
#include "observers.h"

namespace vboard {
namespace {

TEST(Observers, KeepDiagnosticsBoundedAndSayWhatTheyLeftOut) {
  const auto input = make_analog_input("const:0");
  const Board board(*input);
  std::size_t heard = 0;
  Observers observers(board, {false, {}, [&heard](const Diagnostic&) { ++heard; }, {}}, std::nullopt, {});
  const auto warning = [](const std::string& text, Ticks t) {
    return Diagnostic{Diagnostic::Severity::warning, ExitCode::ok, t, text + ", t=" + std::to_string(t) + ".0 s"};
  };
  observers.diagnostic(warning("the same", 1));
  observers.diagnostic(warning("the same", 2));  // another time: a repeat
  for (std::size_t i = 0; i < Observers::max_kept + 10; ++i) observers.diagnostic(warning(std::to_string(i), 3));
  observers.diagnostic({Diagnostic::Severity::fault, ExitCode::stall, 4, "stall: the end, t=4.0 s"});
  observers.summarise();

  const auto& kept = observers.diagnostics();
  ASSERT_EQ(kept.size(), Observers::max_kept + 1 + 2);
  EXPECT_EQ(kept[0].repeats, 1U);
  EXPECT_EQ(kept[Observers::max_kept].code, ExitCode::stall) << "the run's fault is kept past the cap";
  EXPECT_EQ(kept[Observers::max_kept + 1].text.rfind("repeated 1 more times", 0), 0U);
  EXPECT_EQ(kept.back().text.rfind("11 more diagnostics", 0), 0U) << kept.back().text;
  EXPECT_EQ(heard, kept.size());
}

}  // namespace
}  // namespace vboard
