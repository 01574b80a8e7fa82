// The product table: every USB product id the library knows, with the model
// (camera_type) and family (camera_class) it stands for. Any other id is
// type 0, class 0. A constant table in a header, so that the USB family
// table can check at compile time that it covers every product.
#pragma once

#include <cstdint>

struct product_row {
  uint16_t product_id;
  int8_t camera_type;
  int8_t camera_class;
};

// Every product id the library knows; any other id is type 0, class 0.
inline constexpr product_row kProducts[] = {
    {1026, 1, 3},   {1027, 3, 3},   {1028, 2, 3},   {1029, 5, 3},   {1030, 4, 3},   {1041, 16, 2},
    {1042, 15, 2},  {1043, 19, 2},  {1044, 18, 2},  {1045, 17, 2},  {1200, 6, 3},   {1201, 6, 3},
    {3072, 7, 5},   {3074, 12, 7},  {3075, 7, 4},   {3076, 8, 4},   {3089, 8, 5},   {3091, 7, 5},
    {3092, 8, 5},   {3094, 7, 5},   {3095, 8, 5},   {3105, 13, 7},  {3108, 13, 7},  {3111, 13, 7},
    {3115, 13, 7},  {3106, 14, 7},  {3109, 14, 7},  {3112, 14, 7},  {3116, 14, 7},  {3107, 12, 7},
    {3110, 12, 7},  {3114, 12, 7},  {3113, 20, 7},  {3117, 21, 7},  {3120, 20, 9},  {3121, 20, 9},
    {3136, 22, 10}, {3137, 22, 10}, {3138, 22, 10}, {3152, 20, 11}, {3153, 20, 12}, {3216, 9, 6},
    {3219, 9, 6},   {3222, 9, 6},   {3217, 10, 6},  {3220, 10, 6},  {3223, 10, 6},  {3218, 11, 6},
    {3221, 11, 6},  {3224, 11, 6},  {3225, 20, 6},  {3229, 21, 6},  {3232, 20, 8},  {3233, 20, 8},
};
