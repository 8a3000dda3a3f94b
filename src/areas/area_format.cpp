#include "areas/area_format.h"

#include "common/process_state.h"
#include "format/format_disk.h"
#include "transport/families.h"

namespace ufdk::areas {
namespace {

using transport::DeviceHandle;

// Where a new LUN's private area is written from: through the private-area
// writes on most families (on the cipher engine they encipher, as the area is
// read back through the engine). The TV7126 reaches its private area through
// the private-area address only while that area is shown, and addresses the
// hidden area there otherwise; the TV7140AA tells its shown area from the
// block's public size, which the new layout has already changed while the
// controller still serves the old one. On both the area is written as the
// sectors behind the public area of the same LUN (a layout is refused while
// their private area is shown).
struct PrivateRoute {
  bool throughPrivateWrites;
  uint32_t first;
};
PrivateRoute private_route(uint32_t publicSize) {
  const uint32_t fw = FWVersion();
  if (is_tv7126(fw) || is_chip_aa(fw)) return {false, publicSize};
  return {true, 0};
}

}  // namespace

uint32_t FormatNewLun(DeviceHandle& handle, std::string_view label, uint8_t lun,
                      uint32_t publicSize, uint32_t privateSize) {
  if (const uint32_t r = format::FormatNewArea(handle, label, 0, publicSize, lun, false); r != 0)
    return r;
  const PrivateRoute route = private_route(publicSize);
  return format::FormatNewArea(handle, label, route.first, privateSize, lun,
                               route.throughPrivateWrites);
}

}  // namespace ufdk::areas
