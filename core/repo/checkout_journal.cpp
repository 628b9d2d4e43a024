/*
 * Turns a checkout's plan into lines of text and back, and keeps that text as one file in the
 * workspace's directory. Writing encodes the plan and replaces the file atomically; reading
 * decodes it strictly, so a damaged file gives an error and only a missing one (or a bare
 * repository) gives none. The refusal at the end is built on the read: a journal found, or one
 * that cannot be read, stops the command unless it is the one finishing the checkout. Encoder and
 * decoder share the first line, the kind names and the escaping, and must change together.
 */
#include "core/repo/checkout_journal.hpp"

#include "core/error/try.hpp"
#include "core/fs/files.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"

namespace vek::repo {

namespace {

namespace stdfs = std::filesystem;

// Compared as a whole line when decoding, so changing it makes every journal already on disk read
// as corrupt.
constexpr std::string_view kFirstLine = "vek checkout journal 1";

stdfs::path journal_path(const Repo& repo) { return Repo::workspace_dir(repo.repo_dir, repo.workspace_id) / "checkout-journal"; }

// Keeps each record on one line. The backslash is doubled so that a backslash followed by "n" in
// the text does not come back as a newline.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the escaped character; a backslash that ends the text has none and is refused.
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\') out += '\\';
    else if (text[i] == 'n') out += '\n';
    else return std::nullopt;
  }
  return out;
}

// Used in both directions. A kind without a row here would be written with an empty name, which
// decoding refuses.
constexpr std::pair<JournalCarry::Kind, std::string_view> kKinds[] = {
    {JournalCarry::Kind::Keep, "keep"},
    {JournalCarry::Kind::Remove, "remove"},
    {JournalCarry::Kind::File, "file"},
    {JournalCarry::Kind::Executable, "exec"},
    {JournalCarry::Kind::Symlink, "link"},
};

}  // namespace

std::string encode_checkout_journal(const CheckoutJournal& j) {
  std::string out(kFirstLine);
  out += "\nfrom " + j.from_op.to_hex() + "\n";
  for (const Hash& h : j.heads) out += "head " + h.to_hex() + "\n";
  out += "description " + escaped(j.description) + "\n";
  // Written only when set, so an empty name stays distinct from no bookmark.
  if (j.bookmark) out += "bookmark " + escaped(*j.bookmark) + "\n";
  for (const JournalCarry& c : j.carried) {
    std::string_view kind;
    for (const auto& [k, name] : kKinds)
      if (k == c.kind) kind = name;
    out += "carry " + std::string(kind) + " " + c.blob.to_hex() + " " + escaped(c.path) + "\n";
  }
  out += "end\n";
  return out;
}

Result<CheckoutJournal> decode_checkout_journal(std::string_view text) {
  auto bad = [] { return fail_msg("corrupt checkout journal"); };
  CheckoutJournal j;
  bool first = true, ended = false, from = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Every line, "end" included, must close with a newline, and nothing may follow "end".
    if (nl == std::string_view::npos || ended) return bad();  // a torn or extended file
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (first) {
      if (line != kFirstLine) return bad();
      first = false;
      continue;
    }
    // Tested before the split below, which refuses a line without a space.
    if (line == "end") {
      ended = true;
      continue;
    }
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return bad();
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "from" || key == "head") {
      auto h = value.size() == 64 ? Hash::from_hex(value) : std::nullopt;
      if (!h) return bad();
      if (key == "from") j.from_op = *h, from = true;
      else j.heads.push_back(*h);
    } else if (key == "description" || key == "bookmark") {
      auto v = unescaped(value);
      if (!v) return bad();
      if (key == "description") j.description = std::move(*v);
      else j.bookmark = std::move(*v);
    } else if (key == "carry") {
      auto sp2 = value.find(' ');
      // The hash has a fixed width, so the path is found by offset and may hold spaces. For
      // "file", sp2 is 4: the hash takes 5 to 68, the space is at 69 and the path starts at 70.
      // The size is tested first, so that index 69 exists.
      if (sp2 == std::string_view::npos || value.size() < sp2 + 1 + 64 + 1 || value[sp2 + 65] != ' ') return bad();
      JournalCarry c;
      bool known = false;
      for (const auto& [k, name] : kKinds)
        if (name == value.substr(0, sp2)) c.kind = k, known = true;
      auto h = Hash::from_hex(value.substr(sp2 + 1, 64));
      auto path = unescaped(value.substr(sp2 + 66));
      if (!known || !h || !path || path->empty()) return bad();
      c.blob = *h;
      c.path = std::move(*path);
      j.carried.push_back(std::move(c));
    } else {
      return bad();
    }
  }
  // Without "end" the file may be cut short at a line's end; a missing description or bookmark is
  // accepted.
  if (!ended || !from || j.heads.empty()) return bad();
  return j;
}

Result<std::optional<CheckoutJournal>> read_checkout_journal(Repo& repo) {
  if (repo.bare) return std::optional<CheckoutJournal>{};
  const stdfs::path path = journal_path(repo);
  auto text = read_small_file(path);
  if (!text) {
    // Only absence means no journal; any other read failure is passed on.
    if (text.error().io().not_found()) return std::optional<CheckoutJournal>{};
    return std::unexpected(std::move(text.error()));
  }
  auto j = decode_checkout_journal(*text);
  if (!j) return fail_msg(j.error().to_string() + " " + path.string() + "; remove it to give up the interrupted checkout");
  return std::optional<CheckoutJournal>(std::move(*j));
}

Result<void> write_checkout_journal(Repo& repo, const CheckoutJournal& journal) {
  const stdfs::path path = journal_path(repo);
  if (auto made = repo.file_system().create_dirs(path.parent_path(), store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  auto w = store::write_atomic(path, std::string_view(encode_checkout_journal(journal)), store::kFileMode,
                               repo.file_system());
  if (!w) return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

Result<void> remove_checkout_journal(Repo& repo) {
  const stdfs::path path = journal_path(repo);
  if (auto r = repo.file_system().remove_file(path); !r && !r.error().not_found())
    return std::unexpected(Error::from_io(std::move(r.error())));
  // Runs even when the file was already gone, so a retry after a failed sync still syncs the
  // directory.
  if (auto r = repo.file_system().sync_dir(path.parent_path()); !r)
    return std::unexpected(Error::from_io(std::move(r.error())));
  return {};
}

std::string interrupted_checkout_message(const CheckoutJournal& j) {
  std::string target;
  for (const Hash& h : j.heads) target += (target.empty() ? "" : " ") + h.to_hex().substr(0, 8);
  return "a checkout to " + target + " (" + j.description +
         ") was interrupted; run `vek checkout --finish` to complete it";
}

Result<void> refuse_interrupted_checkout(Repo& repo) {
  // Comes before the read, since the finishing command runs with the journal still in place.
  if (repo.finishing_checkout) return {};
  VEK_TRY(auto journal, read_checkout_journal(repo));
  if (journal) return fail_msg(interrupted_checkout_message(*journal));
  return {};
}

}  // namespace vek::repo
