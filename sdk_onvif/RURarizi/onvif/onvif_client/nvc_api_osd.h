// Flat API of the ONVIF client library, part six: on-screen displays (media) and privacy masks
// (media2) of a video source. Included by nvc_api.h.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct WZNet_OSD_s {
  uint32_t stream_index;
  uint32_t type;  // 0 Text, 1 Image, 2 Extended
  char token[64];
  char position_type[16];
  float pos_x, pos_y;
  char text_type[16];
  char date_format[16];
  char time_format[16];
  int32_t font_size;  // 0: not given
  float font_color[3];
  int32_t font_transparent;  // 0: not given
  char plain_text[1024];
  float background_color[3];
  int32_t background_transparent;  // 0: not given
};

struct WZNet_OSDOpt_s {
  uint32_t stream_index;
  int32_t max_osds;
  int32_t position_count;
  char positions[10][16];
  int32_t text_type_count;
  char text_types[8][16];
  char date_formats[10][16];
  int32_t date_format_count;
  int32_t time_format_count;
  char time_formats[10][16];
  int32_t font_size_min, font_size_max;
  float font_color_range[6];  // X min, X max, Y min, Y max, Z min, Z max
  int32_t font_transparent_min, font_transparent_max;
  float background_color_range[6];
  int32_t background_transparent_min, background_transparent_max;
};

struct NVC_MaskPoint_s {
  float x, y;
};

struct WZNet_Masks_s {
  uint32_t stream_index;
  char token[64];
  char type[16];  // "Color", "Pixelated", "Blurred"
  NVC_MaskPoint_s points[4];
  float color[3];
  uint8_t enabled;
};

struct WZNet_MaskOpt_s {
  uint32_t stream_index;
  uint8_t rectangle_only;
  uint8_t single_color_only;
  int32_t max_masks;
  int32_t max_points;
  char types[3][16];
  float colors[16][3];
  float color_range[6];
};

// Text kind of the set and create: 1 sends the plain text, anything else the date and time formats.
int NVC_Get_OSDOptions(void *dev, WZNet_OSDOpt_s *opt);
int NVC_Get_OSD(void *dev, WZNet_OSD_s *osd);
int NVC_Get_OSDs(void *dev, std::list<WZNet_OSD_s> *list, int index);
int NVC_Set_OSD(void *dev, WZNet_OSD_s *osd, int text_kind);
int NVC_Cre_OSD(void *dev, WZNet_OSD_s *osd, int text_kind);
int NVC_Del_OSD(void *dev, WZNet_OSD_s *osd, int unused);
int NVC_Get_MaskOptions(void *dev, WZNet_MaskOpt_s *opt);
// Appends the device's masks and keeps the handle's four mask token slots in step with them.
int NVC_Get_Masks(void *dev, std::list<WZNet_Masks_s> *list);
int NVC_Cre_Mask(void *dev, WZNet_Masks_s *mask);
int NVC_Set_Mask(void *dev, WZNet_Masks_s *mask);
int NVC_Del_Mask(void *dev, WZNet_Masks_s *mask);
// The slot rule of NVC_Get_Masks: slots keep a token the device still has, lose the others, and
// new tokens fill the empty slots in order.
void nvc_update_mask_slots(std::vector<std::string> &slots, std::vector<std::string> device_tokens);
