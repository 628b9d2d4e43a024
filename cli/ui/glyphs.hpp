#pragma once
// Every glyph the program shows, as a pair of a Unicode form and its ASCII twin. Pairs are
// chosen per use, not per character: "●" is "*" for a current item but "@" in the op log.
#include <string_view>

namespace vek::ui {

struct GlyphPair {
  std::string_view unicode;
  std::string_view ascii;
};

// The form the output mode asks for.
std::string_view glyph(const GlyphPair& pair);

namespace glyphs {
inline constexpr GlyphPair kSuccess{"\u2714", "*"};        // done, in a good state
inline constexpr GlyphPair kVerified{"\u2714", "v"};       // a signature that verifies; a doctor check ok
inline constexpr GlyphPair kResolved{"\u2714", "r"};       // path kind "resolved"
inline constexpr GlyphPair kFailure{"\u2716", "x"};        // a failure or a problem
inline constexpr GlyphPair kRemoved{"\u2716", "-"};        // path kind "removed"
inline constexpr GlyphPair kCheckFailed{"\u2718", "x"};    // a failed receipt check
inline constexpr GlyphPair kWarning{"\u26a0", "!"};        // a warning line
inline constexpr GlyphPair kInfo{"\u2139", "i"};           // an information or hint line
inline constexpr GlyphPair kSeparator{"\u00b7", "-"};      // between fields; unsigned; not present
inline constexpr GlyphPair kArrow{"\u2192", "->"};         // between an old and a new value
inline constexpr GlyphPair kContinuation{"\u21b3", "->"};  // a line continuing the entry above
inline constexpr GlyphPair kEllipsis{"\u2026", "..."};     // elided entries
inline constexpr GlyphPair kHeading{"\u258d", "#"};
inline constexpr GlyphPair kWorkingCopy{"\u25c9", "@"};  // the working-copy node of the log
inline constexpr GlyphPair kCurrent{"\u25cf", "*"};      // a head; the current bookmark or workspace
inline constexpr GlyphPair kCurrentOp{"\u25cf", "@"};    // the newest operation of the op log
inline constexpr GlyphPair kNode{"\u25cb", "o"};         // any other node
inline constexpr GlyphPair kConflict{"\u2731", "!"};
inline constexpr GlyphPair kMarkers{"\u203c", "!"};  // conflict markers left in a file
inline constexpr GlyphPair kAdded{"\u271a", "+"};
inline constexpr GlyphPair kModified{"\u270e", "~"};
inline constexpr GlyphPair kRenamed{"\u279c", ">"};
inline constexpr GlyphPair kModeChanged{"\u2699", "x"};
inline constexpr GlyphPair kAhead{"\u2191", "+"};
inline constexpr GlyphPair kBehind{"\u2193", "-"};
inline constexpr GlyphPair kTag{"\u2691", "#"};
inline constexpr GlyphPair kRemote{"\u21c4", "<>"};
inline constexpr GlyphPair kAwayFromPin{"\u2195", "<>"};
inline constexpr GlyphPair kSubrepo{"\u29c9", "#"};
inline constexpr GlyphPair kRule{"\u25b8", ">"};
inline constexpr GlyphPair kKey{"\U0001f511", "*"};
inline constexpr GlyphPair kUnknown{"?", "?"};
inline constexpr GlyphPair kJustAdded{"+", "+"};
inline constexpr GlyphPair kRunner{"!", "!"};
inline constexpr GlyphPair kDoctorHint{"\u2192", "\u2192"};
inline constexpr GlyphPair kVerticalRule{"\u2502", "|"};  // the log graph and the blame column
}  // namespace glyphs

}  // namespace vek::ui
