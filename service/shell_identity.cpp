// The identity texts of the two Windows programs.
#include "service/shell_identity.h"

// Supplies the two constant records that tell the shared shell code which daemon's program it
// serves; each is a function-local static, so it is set up by the first call and the reference
// stays usable after the call returns.
const SHELL_IDENTITY& storage_identity() {
  static const SHELL_IDENTITY id = {
      "wyvorn-sd",
      "Wyvorn-sd",
      "Wyvorn Storage Server",
      "Provides storage services. Wyvorn -- the network backup solution.",
      "Wyvorn Storage",
      "Wyvorn [/debug] [/service] [/run] [/kill] [/install] [/remove] [/about] [/status] [/help]\n",
      true,
  };
  return id;
}

const SHELL_IDENTITY& director_identity() {
  static const SHELL_IDENTITY id = {
      "wyvorn-dir",
      "Wyvorn-dir",
      "Wyvorn Director",
      "Provides director services. Wyvorn -- the network backup solution.",
      "Wyvorn Director",
      "Wyvorn [/debug] [/service] [/run] [/kill] [/install] [/remove] [/help]\n",
      false,
  };
  return id;
}
