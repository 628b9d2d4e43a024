// Handlers of commands whose subsystems are not in this build yet. Each fails clearly; when a
// command is built, its handler moves from here to a file of its own.
#include "cli/handlers.hpp"

namespace vek::cli {


}  // namespace vek::cli

