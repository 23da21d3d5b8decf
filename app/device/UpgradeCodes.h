// An upgrade's end codes that the tool adds to those of the transfer (390 to 399, 402, 764).
#pragma once

namespace upgrade_code {

// The Stop came after the whole image had left for the device: the device has it, and its answer
// will not be heard.
constexpr int kStoppedWithImage = 770;

}  // namespace upgrade_code
