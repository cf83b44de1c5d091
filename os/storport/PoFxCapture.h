// Whether StorPort keeps each registered runtime-power description whole (its
// header, then its first component with that component's F-states) in the
// adapter's PoFx entry. Off by default: a caller may register a bare header
// that claims components it does not carry.
#pragma once

namespace hbxos {

void keepPoFxDescriptions(bool keep);

}  // namespace hbxos
