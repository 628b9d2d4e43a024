// Terminal output: styles and line shapes in both modes, glyph choice, the control-character
// escaping, relative times and timestamps, subject lines, author labels and signature lines.
#include <gtest/gtest.h>

#include "cli/run.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/output_mode.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"

namespace vek::ui {
namespace {

// Each test picks its mode; the process-wide flags go back to their initial values after.
class UiModeTest : public ::testing::Test {
 protected:
  // GoogleTest runs this even after a failed ASSERT, so a test may switch modes midway or stop
  // early without leaking its mode into the next one.
  void TearDown() override { set_mode_for_tests({.plain = false, .glyphs = false}); }
  static void styled_unicode() { set_mode_for_tests({.plain = false, .glyphs = true}); }
  // Colour and glyph choice are separate flags: this mode still writes SGR codes but takes the
  // ASCII form of each glyph.
  static void styled_ascii() { set_mode_for_tests({.plain = false, .glyphs = false}); }
  static void plain() { set_mode_for_tests({.plain = true, .glyphs = false}); }
};

TEST_F(UiModeTest, StylesCarrySgrOnlyWhenNotPlain) {
  styled_unicode();
  // Combined styles write one opening code per attribute but a single closing one, since SGR 0
  // resets every attribute at once.
  EXPECT_EQ(red_bold("error:"), "\x1b[31m\x1b[1merror:\x1b[0m");
  EXPECT_EQ(cyan_bold("x"), "\x1b[36m\x1b[1mx\x1b[0m");
  EXPECT_EQ(green("x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(dim("x"), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(magenta("x"), "\x1b[35mx\x1b[0m");
  EXPECT_EQ(yellow("x"), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(bold_underlined("x"), "\x1b[1m\x1b[4mx\x1b[0m");
  // The path is escaped before it is wrapped: its own ESC byte comes out as four visible
  // characters, while the bold and reset codes around it stay real.
  EXPECT_EQ(bold_path("/tmp/a\x1b"), "\x1b[1m/tmp/a\\x1b\x1b[0m");
  plain();
  // The braced list deduces one function pointer type, so a function can join it only if its
  // signature matches the others and it is not overloaded.
  for (auto f : {red_bold, cyan_bold, green, green_bold, dim, bold, yellow, magenta, bold_underlined})
    EXPECT_EQ(f("text"), "text");
}

TEST_F(UiModeTest, LineShapes) {
  styled_unicode();
  // Glyph and text are styled apart, with an unstyled space between them; the separator below
  // keeps its spaces inside the dim span.
  EXPECT_EQ(success("done"), "\x1b[32m\u2714\x1b[0m \x1b[32mdone\x1b[0m");
  EXPECT_EQ(heading("Title"), "\x1b[36m\u258d\x1b[0m \x1b[1mTitle\x1b[0m");
  EXPECT_EQ(separator(), "\x1b[2m \u00b7 \x1b[0m");
  plain();
  EXPECT_EQ(success("done"), "* done");
  EXPECT_EQ(heading("Title"), "# Title");
  EXPECT_EQ(separator(), " - ");
  // The label is padded to 8 characters (not bytes) and never cut.
  EXPECT_EQ(detail_row("bar", "v"), "  bar      v");
  // The a-umlaut takes two bytes in UTF-8, so this label is three characters in four bytes. It
  // gets five columns of padding plus the one space before the value; counting bytes would leave
  // the value one column short.
  EXPECT_EQ(detail_row("b\u00e4r", "v"), "  b\u00e4r      v");
  EXPECT_EQ(detail_row("bookmark", "main"), "  bookmark main");
  EXPECT_EQ(detail_row("longerlabel", "v"), "  longerlabel v");
  // A row for an id prints the whole hash, 64 hex digits for 32 bytes, not the 12-digit short form
  // used in signature and problem texts.
  EXPECT_EQ(detail_row_id("key", Hash{}), "  key      " + std::string(64, '0'));
}

// The third argument beats the other two, then the first beats the second; with all three false
// the dim circle is left. The calls with several true arguments pin that order.
TEST_F(UiModeTest, NodeGlyphFirstRuleWins) {
  styled_unicode();
  EXPECT_EQ(node_glyph(true, true, true), "\x1b[31m\x1b[1m\u2731\x1b[0m");
  EXPECT_EQ(node_glyph(true, true, false), "\x1b[36m\x1b[1m\u25c9\x1b[0m");
  EXPECT_EQ(node_glyph(false, true, false), "\x1b[32m\u25cf\x1b[0m");
  EXPECT_EQ(node_glyph(false, false, false), "\x1b[2m\u25cb\x1b[0m");
  plain();
  EXPECT_EQ(node_glyph(true, false, true), "!");
  EXPECT_EQ(node_glyph(true, false, false), "@");
  EXPECT_EQ(node_glyph(false, true, false), "*");
  EXPECT_EQ(node_glyph(false, false, false), "o");
}

TEST_F(UiModeTest, ChangeKindLabels) {
  styled_ascii();
  // The word is padded to nine columns inside the colour, so the reset comes after the padding and
  // a label spans eleven columns with its glyph and space.
  EXPECT_EQ(change_kind_label("M"), "\x1b[33m~ modified \x1b[0m");
  EXPECT_EQ(change_kind_label("C!"), "\x1b[31m! markers  \x1b[0m");
  // An unknown code falls back to a label with no colour, even in a styled mode, and keeps the
  // same "?" when Unicode glyphs are on.
  EXPECT_EQ(change_kind_label("Z"), "? unknown  ");
  styled_unicode();
  EXPECT_EQ(change_kind_label("A"), "\x1b[32m\u271a added    \x1b[0m");
  EXPECT_EQ(change_kind_label("V"), "\x1b[32m\u2714 resolved \x1b[0m");
  EXPECT_EQ(change_kind_label("Z"), "? unknown  ");
  plain();
  const std::pair<const char*, const char*> rows[] = {{"A", "+ added    "}, {"D", "- removed  "},
                                                      {"M", "~ modified "}, {"R", "> renamed  "},
                                                      {"V", "r resolved "}, {"X", "x mode     "},
                                                      {"C!", "! markers  "}};
  for (const auto& [code, label] : rows) EXPECT_EQ(change_kind_label(code), label) << code;
}

TEST_F(UiModeTest, GlyphPairsFollowTheMode) {
  styled_unicode();
  EXPECT_EQ(glyph(glyphs::kCurrentOp), "\u25cf");
  EXPECT_EQ(glyph(glyphs::kDoctorHint), "\u2192");
  styled_ascii();
  EXPECT_EQ(glyph(glyphs::kCurrentOp), "@");
  EXPECT_EQ(glyph(glyphs::kCurrent), "*");
  // ASCII forms can be wider than the glyph they replace, two columns here and three for the
  // ellipsis, so a layout must not count a glyph as one column.
  EXPECT_EQ(glyph(glyphs::kArrow), "->");
  EXPECT_EQ(glyph(glyphs::kEllipsis), "...");
  // The doctor's hint arrow is the same in both modes.
  EXPECT_EQ(glyph(glyphs::kDoctorHint), "\u2192");
}

TEST(UiEscape, ControlsAreShownNotObeyed) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"bell\x07 cr\r del\x7f nul" + std::string(1, '\0'), "bell\\x07 cr\\x0d del\\x7f nul\\x00"},
      {"c1 \xc2\x9b" "31m", "c1 \\u{9b}31m"},
      {"raw \x9b byte", "raw \\x9b byte"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x94 \xef\xbf\xbd", "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x94 \xef\xbf\xbd"},
      // Bidirectional controls reorder what the terminal shows: both ranges, at their edges.
      {"a\u202ab\u202ec", "a\\u{202a}b\\u{202e}c"},
      {"\u2066x\u2069", "\\u{2066}x\\u{2069}"},
      // The code points just outside both ranges pass as they are.
      {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_controls(in), out);
}

TEST_F(UiModeTest, ErrorLineEscapesWhatItQuotes) {
  plain();
  Report r = std::move(Report::msg("no bookmark \x1b[2Jx")).context("switching");
  // Context goes in front of the message, joined by a colon. Only the quoted text is escaped: the
  // closing newline, and the SGR codes in the styled case, are written as they are.
  EXPECT_EQ(cli::error_line(r), "error: switching: no bookmark \\x1b[2Jx\n");
  styled_unicode();
  EXPECT_EQ(cli::error_line(Report::msg("bad\x07")), "\x1b[31m\x1b[1merror:\x1b[0m bad\\x07\n");
}

TEST(UiTime, RelativeTimeThresholds) {
  // Times are in milliseconds. This value is larger than the longest age in the table, so now - d
  // cannot wrap below zero.
  const std::uint64_t now = 10'000'000'000;
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "just now"},
      {44'999, "just now"},
      {45'000, "a minute ago"},
      {89'999, "a minute ago"},
      {90'000, "2 minutes ago"},
      {2'699'999, "45 minutes ago"},
      {2'700'000, "an hour ago"},
      {5'400'000, "2 hours ago"},
      {79'199'999, "22 hours ago"},
      {79'200'000, "yesterday"},
      {129'600'000, "2 days ago"},
      {2'591'999'999, "30 days ago"},
      {2'592'000'000, utc_timestamp(now - 2'592'000'000).substr(0, 10)},
  };
  // Counts round to the nearest unit, halves up: 90'000 ms is 1.5 minutes and reads 2, 5'400'000
  // ms is 1.5 hours and reads 2. From exactly 30 days on, the date replaces the count.
  for (const auto& [d, text] : cases) EXPECT_EQ(relative_time_at(now - d, now), text) << d;
  // A time ahead of the clock must be caught before the unsigned subtraction, which would wrap to
  // a huge age and print a date.
  EXPECT_EQ(relative_time_at(now + 5'000'000, now), "just now");
  EXPECT_EQ(relative_time_at(0, std::nullopt), "just now");
  EXPECT_EQ(days_ago(1), "1 day ago");
  EXPECT_EQ(relative_time_at(0, 2'592'000'000), "1970-01-01");
}

TEST(UiTime, UtcTimestamps) {
  EXPECT_EQ(utc_timestamp(0), "1970-01-01 00:00:00Z");
  EXPECT_EQ(utc_timestamp(951'782'400'000), "2000-02-29 00:00:00Z");
  // The 123 ms are cut off, not rounded.
  EXPECT_EQ(utc_timestamp(1'700'000'000'123), "2023-11-14 22:13:20Z");
  EXPECT_EQ(utc_timestamp(253'402'300'799'000), "9999-12-31 23:59:59Z");
  // The year grows to a fifth digit, so the text has no fixed width.
  EXPECT_EQ(utc_timestamp(253'402'300'800'000), "10000-01-01 00:00:00Z");
}

TEST(UiDisplay, CountsAndSubjects) {
  EXPECT_EQ(count_noun(1, "path"), "1 path");
  EXPECT_EQ(count_noun(0, "path"), "0 paths");
  EXPECT_EQ(count_noun(3, "file"), "3 files");
  EXPECT_EQ(subject_line(""), "(no description)");
  // Only the first line counts: when it is blank, the body is not searched for a subject.
  EXPECT_EQ(subject_line("\nbody"), "(no description)");
  EXPECT_EQ(subject_line(" \t\u3000\nbody"), "(no description)");
  // The carriage return goes with the line ending, but spaces at both ends stay; whitespace
  // matters only in deciding whether the line is blank.
  EXPECT_EQ(subject_line("  word \r\nbody"), "  word ");
  EXPECT_EQ(subject_line("one line"), "one line");
}


TEST_F(UiModeTest, SignatureLines) {
  Hash key;
  key.bytes[0] = 0xab;
  SignatureValid ok{.name = "Ada", .email = "ada@x", .key = key};
  SignatureValid revoked = ok;
  revoked.revoked = true;
  SignatureValid sealed = ok;
  sealed.sealed = true;
  EXPECT_EQ(signature_detail(SignatureUnsigned{}), "unsigned");
  EXPECT_EQ(signature_detail(SignatureInvalid{"bad"}), "INVALID signature: bad");
  // The key is shortened to its first six bytes, 12 hex digits. The detail text carries no colour,
  // though this runs before plain() is set.
  EXPECT_EQ(signature_detail(ok), "signed by Ada <ada@x> key ab0000000000");
  EXPECT_EQ(signature_detail(revoked), "signed by Ada <ada@x> key ab0000000000 (KEY REVOKED)");
  EXPECT_EQ(signature_detail(sealed), "sealed by Ada <ada@x> key ab0000000000");
  plain();
  EXPECT_EQ(signature_status(SignatureUnsigned{}), "unsigned");
  EXPECT_EQ(signature_status(SignatureInvalid{"bad"}), "x INVALID: bad");
  // A revoked key gets the warning form in place of the check mark, although the signature itself
  // is of the valid type.
  EXPECT_EQ(signature_status(revoked), "! signed (key revoked)");
  EXPECT_EQ(signature_status(sealed), "v sealed");
  styled_unicode();
  EXPECT_EQ(signature_status(revoked), "\x1b[33m\u26a0 signed (key revoked)\x1b[0m");
  EXPECT_EQ(signature_status(ok), "\x1b[32m\u2714 signed\x1b[0m");
}

TEST(UiDisplay, TreeProblemTexts) {
  NodeId a, b;
  a.bytes[0] = 0x0a;
  b.bytes[0] = 0xbb;
  Hash h;
  h.bytes[0] = 0x12;
  EXPECT_EQ(tree_problem_text(TreeProblem::orphan(a, b)),
            "Orphan { node: NodeId(0a000000), parent: NodeId(bb000000) }");
  EXPECT_EQ(tree_problem_text(TreeProblem::cycle(a)), "Cycle { node: NodeId(0a000000) }");
  EXPECT_EQ(tree_problem_text(TreeProblem::multi_placement(a, {OpId{h, 0}, OpId{h, 3}})),
            "MultiPlacement { node: NodeId(0a000000), placements: [(#120000000000, 0), (#120000000000, 3)] }");
  EXPECT_EQ(tree_problem_text(TreeProblem::mode_conflict(a, {Mode{}, Mode{.exec = true}})),
            "Mode { node: NodeId(0a000000), modes: [Mode { exec: false, opaque: false }, Mode { exec: true, opaque: "
            "false }] }");
  EXPECT_EQ(tree_problem_text(TreeProblem::name_clash(b, "a \"q\"\\\x1b\n", {a, b})),
            "Name { parent: NodeId(bb000000), name: \"a \\\"q\\\"\\\\\\u{1b}\\n\", nodes: [NodeId(0a000000), "
            "NodeId(bb000000)] }");
  EXPECT_EQ(tree_problem_text(TreeProblem::name_clash(b, "x", {})), "Name { parent: NodeId(bb000000), name: \"x\", nodes: [] }");
  EXPECT_EQ(join_words({h, Hash{}}), "#120000000000 #000000000000");
  EXPECT_EQ(join_words({}), "");
}

TEST_F(UiModeTest, PlainSpinnerIsAbsentAndFinishesOnStandardOutput) {
  plain();
  Spinner s = spinner("Working\u2026");
  EXPECT_FALSE(s.present());
  ::testing::internal::CaptureStdout();
  // Capture began after the spinner was made, so this checks the final line alone.
  finish_spinner(std::move(s), "done");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "done\n");
}

TEST_F(UiModeTest, StyledSpinnerWritesNothingToStandardOutput) {
  styled_unicode();
  ::testing::internal::CaptureStdout();
  // Capture is already running here, so creation, message changes, finishing and clearing are all
  // held to leaving standard output empty for piped data.
  Spinner s = spinner("Working");
  EXPECT_TRUE(s.present());
  s.set_message("Still working");
  finish_spinner(std::move(s), "done");
  Spinner dropped = spinner("Failing");
  dropped.clear();
  EXPECT_FALSE(dropped.present());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Styled output on a terminal with standard error sent elsewhere: no frame is drawn, but the
// summary that would have replaced it is not lost.
TEST_F(UiModeTest, StyledSpinnerWithoutATerminalKeepsItsFinalMessage) {
  styled_unicode();
  ::testing::internal::CaptureStderr();
  // Capturing sends standard error to a file, so it is no terminal wherever the test runs; it has
  // to start before the spinner is made.
  Spinner s = spinner("Working");
  s.set_message("Still working");
  finish_spinner(std::move(s), "done");
  Spinner dropped = spinner("Failing");
  dropped.clear();
  // Neither message of the first spinner nor the cleared one leaves a trace; only the text given
  // to finish_spinner is written, once.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "done\n");
}

}  // namespace
}  // namespace vek::ui
