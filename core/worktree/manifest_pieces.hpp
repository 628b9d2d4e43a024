#pragma once
// A manifest's text read in pieces that end at line ends, each on a thread of the pool, into
// whatever rows a reader keeps of it: the header lines are gathered here, the entry lines handed
// to the reader. ManifestIndex and ScanManifest read the text this way.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/util/parallel.hpp"
#include "core/util/text_lines.hpp"
#include "core/util/utf8.hpp"
#include "core/worktree/manifest_index.hpp"

namespace vek::manifest {

template <class Part>
struct PiecesRead {
  std::vector<Part> parts;  // one for each piece, in the text's order
  // The last header line of each kind in the text, if any.
  std::optional<bool> conflicted, uncommitted;
  std::optional<u128> written;
  bool valid = true;  // every piece valid UTF-8 (a piece that is not is left unread)
};

// `start(part, piece)` runs before a piece's lines, `entry(part, path, entry)` for each entry
// line, `done(part, piece)` after them: on the piece's own thread, so what they touch beyond
// `part` must bear that. With `check_utf8`, each piece is checked before it is read.
template <class Part, class Start, class Entry, class Done>
PiecesRead<Part> read_pieces(std::string_view all, bool check_utf8, Start&& start, Entry&& entry, Done&& done) {
  struct Piece {
    std::string_view text;
    std::optional<bool> conflicted, uncommitted;
    std::optional<u128> written;
    bool valid = true;
    Part part;
  };
  std::vector<Piece> pieces;
  for (std::string_view p : line_pieces(all)) pieces.push_back(Piece{p});
  auto read_piece = [&](std::size_t i) {
    Piece& p = pieces[i];
    if (check_utf8 && !utf8::is_valid(p.text)) {
      p.valid = false;
      return;
    }
    start(p.part, p.text);
    util::for_each_line(p.text, [&](std::string_view line) {
      if (read_header_line(line, p.conflicted, p.uncommitted, p.written)) return;
      if (auto e = entry_line(line)) entry(p.part, e->first, e->second);
    });
    done(p.part, p.text);
  };
  // A small manifest is one piece, read here: starting the pool's threads would cost more.
  if (pieces.size() == 1) read_piece(0);
  else util::parallel_for(std::size_t{0}, pieces.size(), read_piece);
  PiecesRead<Part> out;
  out.parts.reserve(pieces.size());
  for (Piece& p : pieces) {
    out.valid = out.valid && p.valid;
    if (p.conflicted) out.conflicted = p.conflicted;
    if (p.uncommitted) out.uncommitted = p.uncommitted;
    if (p.written) out.written = p.written;
    out.parts.push_back(std::move(p.part));
  }
  return out;
}

}  // namespace vek::manifest
