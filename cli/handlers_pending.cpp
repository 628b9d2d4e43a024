// Handlers of commands whose subsystems are not in this build yet. Each fails clearly; when a
// command is built, its handler moves from here to a file of its own.
#include "cli/handlers.hpp"

namespace vek::cli {

Outcome clone(const Text&, const OptPath&, const OptText&, const TextList&, std::optional<std::uint32_t>) { return not_available("clone"); }
Outcome submodule_add(const Text&, const Text&, const OptText&) { return not_available("submodule add"); }
Outcome submodule_update(bool, const TextList&) { return not_available("submodule update"); }
Outcome submodule_status(bool) { return not_available("submodule status"); }
Outcome submodule_remove(const Text&) { return not_available("submodule remove"); }
Outcome remote_add(const Text&, const Text&) { return not_available("remote add"); }
Outcome remote_remove(const Text&) { return not_available("remote remove"); }
Outcome remote_list(bool) { return not_available("remote list"); }
Outcome fetch(const OptText&, bool) { return not_available("fetch"); }
Outcome pull(const OptText&, bool) { return not_available("pull"); }
Outcome push(const OptText&, bool, const OptText&, bool) { return not_available("push"); }
Outcome push_delete(const OptText&, const Text&, bool) { return not_available("push"); }
Outcome config(const Text&, const Text&, bool) { return not_available("config"); }

}  // namespace vek::cli

namespace vek::proposal {

Outcome seal(const cli::Text&, bool) { return cli::not_available("seal"); }
Outcome show(const cli::Text&, bool) { return cli::not_available("proposal show"); }
Outcome land(const cli::Text&, bool) { return cli::not_available("proposal land"); }

}  // namespace vek::proposal

