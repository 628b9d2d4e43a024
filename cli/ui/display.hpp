#pragma once
// Small display texts many commands share: counted nouns, a message's subject, the author
// label, signature lines, short hash lists and the text form of a tree problem.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/repo/trust.hpp"
#include "core/tree/tree_view.hpp"

namespace vek {
class Repo;
}

namespace vek::ui {

// "{count} {word}" with "s" unless the count is 1.
std::string count_noun(std::uint64_t count, std::string_view word);

// The first line of the message (without a "\r" before its "\n"), untrimmed; "(no description)"
// when that line is empty or only white space.
std::string_view subject_line(std::string_view message);

// The name of the author's identity; else the key's first 12 hex digits; for a change without
// a key, the name of its "Git-Author: " line, else "unknown".
std::string author_label(Repo& repo, const KeyId& author, std::string_view message);
std::string author_label(Repo& repo, const Change& change);

// What the signature check of a change found (computed by the repository, shown here).
using SignatureUnsigned = vek::SignatureUnsigned;
using SignatureInvalid = vek::SignatureInvalid;
using SignatureValid = vek::SignatureValid;
using SignatureStatus = vek::SignatureStatus;

// "unsigned", "INVALID signature: {}", or "signed by {} <{}> key {}" with " (KEY REVOKED)".
std::string signature_detail(const SignatureStatus& status);
// The styled one-word form: "unsigned", "✖ INVALID: {}", "⚠ signed (key revoked)", "✔ signed".
std::string signature_status(const SignatureStatus& status);

// Each hash as "#" and its first 12 hex digits, joined by blanks.
std::string join_words(const std::vector<Hash>& hashes);

// A tree problem as status and resolve print it, e.g. "Orphan { node: NodeId(0a1b2c3d),
// parent: NodeId(...) }". The name of a Name problem is quoted and escaped.
std::string tree_problem_text(const TreeProblem& problem);

}  // namespace vek::ui
