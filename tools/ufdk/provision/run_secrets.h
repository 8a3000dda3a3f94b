// The passwords and hints of a run: one password and one hint for each LUN
// with a private part, the same for every drive, from --secrets-file (a line
// each, LUN order) or asked for once. Checked before any drive is touched,
// never shown, wiped when the run ends.
#pragma once

#include <string>

#include "../secrets.h"
#include "provision_drive.h"
#include "recipe.h"

namespace ufdk::tool::provision {

class RunSecrets {
 public:
  // Throws ToolError for a secrets file that does not fit the recipe; the
  // message never holds a secret.
  void read(const Recipe& recipe, const std::string& secretsFile);
  std::vector<LunSecret> lun_secrets() const;

 private:
  SecretLines lines_;
};

}  // namespace ufdk::tool::provision
