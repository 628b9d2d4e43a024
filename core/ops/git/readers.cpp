/*
 * Asks Git for its data through child processes and parses the answers into the importer's types.
 * log() and ls_tree() collect the output of commands that run to their end, while cat-file and
 * diff-tree stay open as streams that are asked or read many times. Those streams answer strictly
 * in the order of the requests, so each reader must consume exactly one answer, neither more nor
 * less, or later answers go to the wrong object. The last functions settle which change id an
 * imported commit gets.
 */
#include "core/ops/git/readers.hpp"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "core/hash/hash.hpp"
#include "core/ops/git/commit_object.hpp"
#include "core/ops/git/runner.hpp"
#include "core/util/hex.hpp"
#include "core/util/quote.hpp"
#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

// Spelled out so that the result depends neither on the locale nor on the sign of char, as
// std::isspace would.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

// Empty pieces are kept: "a  b" with two blanks gives "a", "" and "b", and an empty text gives one
// empty piece. The callers that count pieces rely on this to refuse a line with a blank too many.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t blank = s.find(' ', pos);
    out.push_back(s.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos));
    if (blank == std::string_view::npos) return out;
    pos = blank + 1;
  }
}

// `git ARGS` run to its end, its standard output as raw bytes.
Result<std::string> run_raw(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            std::string_view what) {
  auto cmd = command(dir, args);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  cmd->max_output = std::size_t{1} << 34;  // a log is never cut short, however long
  auto out = process::run(*cmd);
  if (!out) return fail_msg("running " + std::string(what) + ": " + out.error().io.message);
  if (!out->success()) {
    std::string failed = "git";
    for (const auto& a : args) failed += " " + a;
    return fail_msg(failed + " failed: " + output_text(out->err));
  }
  return std::string(as_text(out->out));
}

Error io_error(IoError e) { return Error::from_io(std::move(e)); }

// An encoding Git needs no conversion from.
bool utf8_name(std::string_view name) {
  // Lowered by hand for ASCII letters only, so "UTF-8", "Utf-8" and "utf8" match under any locale.
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

// Makes a quoted text in which every byte can be recovered by eye: valid characters are quoted by
// debug_quote, and bytes that are not UTF-8 appear as \x and two hex digits.
std::string escaped_bytes(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = utf8::next(text, pos);
    // U+FFFD is also what the decoder gives for bad input, so the source bytes decide: a
    // replacement character really present in the text is the three bytes EF BF BD and is kept as
    // a character.
    const bool invalid = c == 0xFFFD && !(pos - at == 3 && text.substr(at, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      for (std::size_t i = at; i < pos; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
        out += buf;
      }
    } else {
      std::string one = debug_quote(text.substr(at, pos - at));
      // debug_quote wraps each character in its own quotes; they are cut off because one pair
      // surrounds the whole text.
      out += one.substr(1, one.size() - 2);
    }
  }
  out += '"';
  return out;
}

// Gives 0 for anything that is not a plain decimal number in 64 bits, a negative time included, so
// a strange date does not stop the import.
std::uint64_t parse_log_time(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d before computing it. With v = 1844674407370955161, a next digit of 5
    // reaches the maximum exactly and passes, while 6 makes the right side 1844674407370955160 and
    // gives 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Each line is a commit followed by its parents, so the first name becomes the sha and the others
// keep their order. Output that does not end in a line feed counts as cut short and is an error;
// empty output is an empty list.
Result<std::vector<GitRevision>> parse_rev_list(std::string_view output) {
  std::vector<GitRevision> out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) return fail_msg("unexpected git rev-list output: a line without a line feed");
    const std::string_view line = output.substr(pos, nl - pos);
    pos = nl + 1;
    auto names = split_blanks(line);
    GitRevision r;
    for (std::string_view name : names) {
      if (!is_object_name(name)) return fail_msg("unexpected git rev-list output: " + debug_quote(line));
      if (r.sha.empty()) r.sha = std::string(name);
      else r.parents.emplace_back(name);
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// TEXT from ENCODING to UTF-8; none when iconv knows no such encoding or TEXT is not in it.
std::optional<std::string> to_utf8(std::string_view text, std::string_view encoding) {
  iconv_t cd = ::iconv_open("UTF-8", std::string(encoding).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(text), out;
  char* src = in.data();
  std::size_t src_left = in.size(), used = 0;
  bool ok = false;
  // iconv moves src and dst on as it converts, so a round that runs out of room is resumed, not
  // restarted. dst is worked out again from used each time because resize may move the buffer.
  for (std::size_t room = text.size() * 4 + 16;; room *= 2) {
    out.resize(room);
    char* dst = out.data() + used;
    std::size_t dst_left = room - used;
    // Once all input is consumed, a further round skips the conversion and only repeats the flush
    // below.
    const bool step = src_left == 0 || ::iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1);
    const bool more = !step && errno == E2BIG;
    // The call without input writes out what a stateful encoding still holds back. It can run out
    // of room as well, which leads to another round.
    const bool flushed = step && ::iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
    used = room - dst_left;
    if (more || (step && !flushed && errno == E2BIG)) continue;  // the output needs more room
    ok = step && flushed && src_left == 0;
    break;
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

GitLogEntry log_entry(GitRevision rev, const GitCommitObject& commit) {
  GitLogEntry e;
  e.sha = std::move(rev.sha);
  e.tree = commit.tree;
  e.parents = std::move(rev.parents);
  e.time = commit.author_time;
  std::string name = commit.author_name, email = commit.author_email, message = commit.message;
  // Git shows a commit in UTF-8 whatever its "encoding" says, and as it is when that fails.
  if (!commit.encoding.empty() && !utf8_name(commit.encoding)) {
    auto n = to_utf8(name, commit.encoding), m = to_utf8(email, commit.encoding),
         b = to_utf8(message, commit.encoding);
    // All three or none: if one field cannot be converted, the entry keeps the raw bytes of each,
    // and lossy() below replaces what is not UTF-8.
    if (n && m && b) {
      name = std::move(*n);
      email = std::move(*m);
      message = std::move(*b);
    }
  }
  e.author = utf8::lossy(name + " <" + email + ">");
  e.body = utf8::lossy(trim_end(message));
  return e;
}

}  // namespace

// Lists the commits first and reads their contents afterwards by id. Topological order reversed
// puts each parent before its children, which lets the planner treat a smaller log position as
// older. The list is checked for repeats and against Git's own count before any commit is read.
Result<std::vector<GitLogEntry>> log(const std::filesystem::path& dir, std::string_view rev) {
  const std::string r(rev);
  // Only object names: no message can make up, hide or reorder a commit here.
  auto listed = run_raw(dir, {"rev-list", "--topo-order", "--reverse", "--parents", "--end-of-options", r}, "git rev-list");
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto revisions = parse_rev_list(*listed);
  if (!revisions) return std::unexpected(std::move(revisions.error()));
  auto count = run(dir, {"rev-list", "--count", "--end-of-options", r});
  if (!count) return std::unexpected(std::move(count.error()));
  // The set holds views into the sha strings of revisions, so it must be emptied before log_entry
  // moves those strings away.
  std::unordered_set<std::string_view> seen;
  for (const auto& e : *revisions)
    if (!seen.insert(e.sha).second) return fail_msg("git rev-list " + r + " lists " + e.sha + " twice");
  if (std::to_string(revisions->size()) != *count)
    return fail_msg("git rev-list " + r + " gave " + std::to_string(revisions->size()) + " commits for " + *count);
  seen.clear();

  auto batch = cat_file_start(dir);
  if (!batch) return std::unexpected(std::move(batch.error()));
  std::vector<GitLogEntry> out;
  out.reserve(revisions->size());
  // A group at a time, so the raw commits of a long history are never all held at once.
  constexpr std::size_t kStep = 4096;
  std::vector<std::string> shas;
  // 10000 commits are read as groups of 4096, 4096 and 1808.
  for (std::size_t start = 0; start < revisions->size(); start += kStep) {
    const std::size_t end = std::min(revisions->size(), start + kStep);
    shas.clear();
    for (std::size_t i = start; i < end; ++i) shas.push_back((*revisions)[i].sha);
    auto raw = cat_file_read_many(*batch, shas, "commit");
    if (!raw) return std::unexpected(std::move(raw.error()));
    for (std::size_t i = start; i < end; ++i) {
      // shas restarts with each group, hence the offset: in the group starting at 4096, commit
      // 4100 is shas[4]. Its copy of the id is also what remains usable once the revision is moved
      // into the entry.
      auto commit = parse_commit_object(shas[i - start], as_text((*raw)[i - start]));
      if (!commit) return std::unexpected(std::move(commit.error()));
      out.push_back(log_entry(std::move((*revisions)[i]), *commit));
    }
  }
  return out;
}

// Anything that resolves to a commit passes, a tag or an object id as well as a branch. The
// branches are listed only to word the error, and a failure of that listing is taken to mean that
// the directory is no repository.
Result<void> require_branch(const std::filesystem::path& dir, std::string_view rev) {
  if (run(dir, {"rev-parse", "--verify", "-q", std::string(rev) + "^{commit}"})) return {};
  auto listed = run(dir, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  if (!listed) return fail_msg(dir.string() + " is not a Git repository");
  std::vector<std::string_view> names;
  for (std::string_view rest = *listed; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    if (std::string_view name = trim(rest.substr(0, nl)); !name.empty()) names.push_back(name);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string text = dir.string() + " has no branch " + debug_quote(rev);
  if (names.empty()) return fail_msg(text + "; it has no branches");
  constexpr std::size_t kShown = 10;
  text += names.size() == 1 ? "; its one branch is " : "; its branches are ";
  // With 12 branches, ten are named and the text ends in "and 2 more".
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) text += (i ? ", " : "") + debug_quote(names[i]);
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return fail_msg(text);
}

// A record is mode, type and id parted by blanks, then a tab and the path. The result maps the
// path to mode and id and drops the type. Records of another shape are skipped without an error.
GitTreeListing parse_ls_tree(std::string_view output) {
  GitTreeListing out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view piece = output.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    // The first tab ends the fields; further tabs belong to the path, which -z leaves unquoted.
    std::size_t tab = piece.find('\t');
    if (tab == std::string_view::npos) continue;
    auto meta = split_blanks(piece.substr(0, tab));
    if (meta.size() != 3) continue;
    out.insert_or_assign(std::string(piece.substr(tab + 1)), std::pair{std::string(meta[0]), std::string(meta[2])});
  }
  return out;
}

// With -r Git descends into the directories and lists what is in them, so the listing has no
// entries for the directories themselves.
Result<GitTreeListing> ls_tree(const std::filesystem::path& dir, std::string_view commit) {
  // Raw bytes: a path that is not UTF-8 must be seen as it is, never renamed by a decoding.
  auto out = run_raw(dir, {"ls-tree", "-r", "-z", std::string(commit)}, "git");
  if (!out) return std::unexpected(std::move(out.error()));
  return parse_ls_tree(*out);
}

Result<CatFileBatch> cat_file_start(const std::filesystem::path& dir) {
  auto cmd = command(dir, {"cat-file", "--batch"});
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  auto child = process::Child::start(*cmd);
  if (!child) return fail_msg("running git cat-file: " + child.error().message);
  return CatFileBatch{std::move(*child)};
}

namespace {

bool is_request(std::string_view sha) { return !sha.empty() && sha.find('\n') == std::string_view::npos; }

// One answer: the header line, the content and the newline after it.
Result<Bytes> read_answer(CatFileBatch& batch, std::string_view sha, std::string_view type) {
  // The header is id, type and size. An object Git lacks is answered with the name and "missing",
  // which makes two pieces and ends in the "not found" error below.
  Bytes line;
  auto got = batch.child.output().read_until('\n', line);
  if (!got) return std::unexpected(io_error(std::move(got.error())));
  std::string_view header = as_text(line);
  if (!utf8::is_valid(header)) return std::unexpected(io_error(IoError::other("stream did not contain valid UTF-8")));
  auto parts = split_blanks(trim_end(header));
  if (parts.size() != 3) return fail_msg("git cat-file: object " + std::string(sha) + " not found");
  // Returning here leaves the object's content unread in the pipe, so the batch cannot be used for
  // another request after this error.
  if (!type.empty() && parts[1] != type)
    return fail_msg("git cat-file: object " + std::string(sha) + " is a " + debug_quote(parts[1]) + ", not a " +
                    std::string(type));
  std::string_view size_text = parts[2];
  if (size_text.starts_with('+')) size_text.remove_prefix(1);
  // At most 19 digits: the largest such number, 9999999999999999999, fits in 64 bits, so stoull
  // cannot throw.
  if (size_text.empty() || size_text.find_first_not_of("0123456789") != std::string_view::npos ||
      size_text.size() > 19)
    return fail_msg("git cat-file: bad size");
  const std::uint64_t size = std::stoull(std::string(size_text));
  Bytes content;
  // Read by length and not up to a line feed, since the content may hold any bytes.
  if (auto r = batch.child.output().read_exact(size, content); !r) return std::unexpected(io_error(std::move(r.error())));
  Bytes newline;
  // The line feed after the content is not counted in the size. Left in the pipe, it would be read
  // as the next answer's header.
  if (auto r = batch.child.output().read_exact(1, newline); !r) return std::unexpected(io_error(std::move(r.error())));
  return content;
}

}  // namespace

Result<Bytes> cat_file_read(CatFileBatch& batch, std::string_view sha) {
  // A name with a line feed would be two requests, and the answers would fall out of step.
  if (!is_request(sha)) return fail_msg("git cat-file: object " + std::string(sha) + " not found");
  std::string request = std::string(sha) + "\n";
  if (auto w = batch.child.write_all(as_bytes(request)); !w) return std::unexpected(io_error(std::move(w.error())));
  return read_answer(batch, sha, {});
}

// Sends a group of requests before reading its answers, which saves a wait for Git per object. The
// results stand in the order of shas, one for each, repeats included. An empty type accepts any
// kind of object.
Result<std::vector<Bytes>> cat_file_read_many(CatFileBatch& batch, const std::vector<std::string>& shas,
                                              std::string_view type) {
  // A group is at most 256 * 65 = 16640 bytes. It has to fit in the pipe because nobody reads
  // Git's answers during the write: with both pipes full, each side would wait for the other.
  constexpr std::size_t kGroup = 256;  // 256 requests of at most 65 bytes stay below a pipe's 64 KiB
  std::vector<Bytes> out;
  out.reserve(shas.size());
  for (std::size_t start = 0; start < shas.size(); start += kGroup) {
    const std::size_t end = std::min(shas.size(), start + kGroup);
    std::string requests;
    for (std::size_t i = start; i < end; ++i) {
      // Found before anything of this group is sent, and earlier groups are answered in full, so
      // the batch is still in step after this error.
      if (!is_request(shas[i])) return fail_msg("git cat-file: object " + shas[i] + " not found");
      requests += shas[i];
      requests += '\n';
    }
    if (auto w = batch.child.write_all(as_bytes(requests)); !w) return std::unexpected(io_error(std::move(w.error())));
    for (std::size_t i = start; i < end; ++i) {
      auto one = read_answer(batch, shas[i], type);
      if (!one) return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
  }
  return out;
}

DiffTreeStream::~DiffTreeStream() {
  // The child is ended before the join, because the feeder may be blocked writing to it and would
  // otherwise not return.
  child.end();
  if (feeder.joinable()) feeder.join();
}

namespace {

// Runs on the feeder thread and owns fd. Each line is "commit parent", which makes Git diff the
// commit against that parent instead of its recorded ones. Closing fd at the end tells Git that no
// more pairs come.
void feed(int fd, DiffTreePairs pairs) {
  std::string buf;
  // A buffer below 8192 bytes gets one more line before it is written, and two 64-digit ids with
  // their separators take 130, so it does not have to grow.
  buf.reserve(8192 + 200);
  bool ok = true;
  for (const auto& [commit, parent] : pairs) {
    buf += commit;
    buf += ' ';
    buf += parent;
    buf += '\n';
    if (buf.size() >= 8192) {
      // A failed write is not reported from this thread; it ends the feeding, and the reader
      // notices when a commit it expects does not come.
      ok = static_cast<bool>(process::write_pipe(fd, as_bytes(buf)));
      buf.clear();
      if (!ok) break;
    }
  }
  if (ok && !buf.empty()) (void)process::write_pipe(fd, as_bytes(buf));
  ::close(fd);
}

// The next NUL-ended token; none at the end of the output.
Result<std::optional<std::string>> read_token(DiffTreeStream& stream) {
  Bytes token;
  auto got = stream.child.output().read_until('\0', token);
  if (!got) return std::unexpected(io_error(std::move(got.error())));
  if (!*got) return std::optional<std::string>();
  // The last token may end with the output instead of a NUL, so the terminator is removed only if
  // present.
  if (!token.empty() && token.back() == 0) token.pop_back();
  return std::optional<std::string>(std::string(as_text(token)));
}

}  // namespace

// --always prints a commit's id even when its diff is empty, so each pair has an answer to match.
// --no-renames keeps every record to a single path, as diff_tree_read expects.
Result<std::unique_ptr<DiffTreeStream>> diff_tree_start(const std::filesystem::path& dir, DiffTreePairs pairs) {
  // "-t": the trees that changed are listed too, so their names can be checked as they come.
  auto cmd = command(dir, {"diff-tree", "--stdin", "--always", "-r", "-t", "-z", "--no-renames"});
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  auto child = process::Child::start(*cmd);
  if (!child) return fail_msg("running git diff-tree: " + child.error().message);
  auto stream = std::make_unique<DiffTreeStream>();
  stream->child = std::move(*child);
  int fd = stream->child.take_input();
  try {
    // Written from a second thread because Git produces diffs while it still takes pairs: one
    // thread doing both in turn could block on a full input pipe while Git blocks on its output.
    stream->feeder = std::thread(feed, fd, std::move(pairs));
  } catch (...) {
    ::close(fd);
    return fail_msg("failed to spawn thread");
  }
  return stream;
}

// An answer is the commit's id followed by its records and has no end mark. It is over when a
// token comes that does not start a record; that token is the next commit's id and waits in
// stream.pending for the next call.
Result<std::vector<DiffTreeEntry>> diff_tree_read(DiffTreeStream& stream, std::string_view expected) {
  std::optional<std::string> first;
  if (stream.pending) {
    first = std::move(stream.pending);
    // Moving from an optional leaves it engaged, so without the reset the next call would take an
    // emptied token for a commit id.
    stream.pending.reset();
  } else {
    auto t = read_token(stream);
    if (!t) return std::unexpected(std::move(t.error()));
    first = std::move(*t);
  }
  if (!first || *first != expected)
    return fail_msg("git diff-tree: expected " + std::string(expected) + ", got " +
                    (first ? debug_quote(*first) : std::string("the end of the output")));
  std::vector<DiffTreeEntry> out;
  while (true) {
    auto t = read_token(stream);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) return out;
    std::string token = std::move(**t);
    if (token.empty() || token.front() != ':') {
      stream.pending = std::move(token);
      return out;
    }
    // Under -z the path is a token of its own after the record, so it can hold blanks, tabs and
    // line feeds.
    auto path = read_token(stream);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) return fail_msg("git diff-tree: record without a path");
    // The five fields are old mode, new mode, old id, new id and status, as in ":100644 100755
    // <old> <new> M".
    auto parts = split_blanks(std::string_view(token).substr(1));
    if (parts.size() != 5) return fail_msg("git diff-tree: bad record " + debug_quote(token));
    DiffTreeEntry e;
    e.path = std::move(**path);
    // Both sides are looked at because a deleted directory has 000000 as its new mode and only the
    // old one shows what it was.
    e.tree = parts[0] == "040000" || parts[1] == "040000";
    // change holds the new mode and new id; a deletion has neither and leaves it empty, which is
    // how callers tell it apart.
    if (!parts[4].starts_with('D')) e.change.emplace(std::string(parts[1]), std::string(parts[3]));
    out.push_back(std::move(e));
  }
}

// Hashes the id's hex text, not the bytes it stands for, and keeps the first 16 bytes. The same
// commit thus gets the same change id in every import.
ChangeId derived_change_id(std::string_view sha) {
  Hash h = hash::blake3(as_bytes(sha));
  Id16Bytes b{};
  std::copy_n(h.bytes.begin(), 16, b.begin());
  return ChangeId::from(b);
}

std::optional<ChangeId> trailer_change_id(std::string_view message) {
  // The trailer block is the message's last paragraph, and only when there is a paragraph
  // before it: a line quoted in the body, as `cherry-pick -x` or a reply copies it, is not one.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t nl = message.find('\n', pos);
    std::string_view line = message.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Removes the CR of a CRLF message.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl == std::string_view::npos ? message.size() : nl + 1;
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  std::size_t start = lines.size();
  while (start > 0 && !trim(lines[start - 1]).empty()) --start;
  // The last paragraph starts at the first line, so it is the whole message and no trailer block;
  // an empty message ends here too.
  if (start == 0) return std::nullopt;
  for (std::size_t i = start; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with("Change-Id:")) continue;
    // A value that is no change id is passed over, and the first one in the block that parses is
    // returned.
    if (auto id = ChangeId::from_hex(trim(line.substr(10)))) return id;
  }
  return std::nullopt;
}

// The trailer goes before the derived id, so commits that carry the same trailer get the same
// change id from here.
ChangeId import_change_id(std::string_view sha, std::string_view message) {
  if (auto id = trailer_change_id(message)) return *id;
  return derived_change_id(sha);
}

}  // namespace vek::git
