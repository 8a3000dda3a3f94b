// The passwords and hints of a run: one password and one hint for each LUN
// with a private part, the same for every drive, from --secrets-file (a line
// each, LUN order) or asked for once. Checked before any drive is touched,
// never shown, wiped when the run ends.
#pragma once

#include <string>

#include "../secrets.h"
#include "run_recipe.h"

namespace ufdk::tool::provision {

class RunSecrets {
 public:
  // Throws ToolError for a secrets file that does not fit the recipe; the
  // message never holds a secret.
  void read(const RunRecipe& recipe, const std::string& secretsFile);
  // The lines as the library takes them: a password and a hint per private part.
  const std::string& text() const { return lines_.lines().empty() ? empty_ : joined(); }

 private:
  const std::string& joined() const;
  SecretLines lines_;
  std::string empty_;
  mutable SecretLines joined_;
};

}  // namespace ufdk::tool::provision
