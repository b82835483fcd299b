// The built-in source-firmware catalog, used when neither the hosted
// origin nor a saved copy can be read.
#include "firmware_catalog/catalog.h"

namespace firmware_catalog {

// Lookup keys are the lower-cased module names and boards together, and each must be unique across
// the whole document. A repeated or malformed entry makes FirmwareCatalog::parse throw, and
// FirmwareCatalogCache::load uses this text as its last fall-back with nothing to catch that
// error. Lookup does not treat '_' and '-' as equal, so boards written both ways are listed twice.
// A module needs no entry for its own name: Vyx5470H has an empty board list and is still found as
// "vyx5470h". Looking up "t6401-lcd" gives Vyx5210 with number 103.
std::string_view builtin_document() {
  static constexpr std::string_view kDocument = R"json({
  "format": "quelor-studio-source-firmware-v1",
  "modules": [
    {
      "name": "Vyx5210",
      "boards": [
        "vyx6401",
        "t6401",
        "t6401-lcd",
        "t6401-ctp",
        "t6401-rtp",
        "t6401_ttl_ctp_7_1024x600_1",
        "t6401-ttl-ctp-7-1024x600-1",
        "t6401_232_ctp_7_1024x600_1",
        "t6401-232-ctp-7-1024x600-1",
        "t6401_ttl_rtp_7_1024x600_1",
        "t6401-ttl-rtp-7-1024x600-1",
        "t6401_232_rtp_7_1024x600_1",
        "t6401-232-rtp-7-1024x600-1",
        "t6401_ttl_rtp_4_480x272_1",
        "t6401-ttl-rtp-4-480x272-1",
        "t6401_232_rtp_4_480x272_1",
        "t6401-232-rtp-4-480x272-1",
        "vyx6207c1",
        "vyx6207c1_a_v0",
        "vyx6207c11",
        "vyx6207c12",
        "vyx6207c13"
      ],
      "firmwareNumber": "103"
    },
    {
      "name": "Vyx5301",
      "boards": [
        "vyx5301-dev-v1-2",
        "vyx6205"
      ],
      "firmwareNumber": "103"
    },
    {
      "name": "Vyx5302",
      "boards": [
        "vyx5302-dev-v1-2",
        "vyx6205b",
        "vyx6205m",
        "vyx6205w",
        "vyx6206",
        "vyx6206m1",
        "vyx6206m2",
        "vyx6206m3",
        "vyx6206m4",
        "vyx6206m5",
        "vyx6206w1",
        "vyx6206w2",
        "vyx6206w3",
        "vyx6206w4",
        "vyx6206w5"
      ],
      "firmwareNumber": "103"
    },
    {
      "name": "Vyx6000W",
      "boards": [
        "vyx6101"
      ],
      "firmwareNumber": "114"
    },
    {
      "name": "Vyx5470H",
      "boards": [],
      "firmwareNumber": "101"
    },
    {
      "name": "Vyx5303",
      "boards": [
        "vyx6203m1",
        "vyx6203m2",
        "vyx6203m3",
        "vyx6203m4",
        "vyx6203m5",
        "vyx6203w1",
        "vyx6203w2",
        "vyx6203w3",
        "vyx6203w4",
        "vyx6203w5",
        "vyx6207",
        "vyx6207a",
        "vyx6207w"
      ],
      "firmwareNumber": "103"
    }
  ]
}
)json";
  // The view points into static storage, so it stays valid for the life of the program.
  return kDocument;
}

}  // namespace firmware_catalog
