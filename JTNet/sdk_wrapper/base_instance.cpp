#include "base_instance.h"

base_instance::base_instance(CWZDevice* device, int kind, const char* type_name, const char* log_name)
    : device_(device), log_name_(log_name ? log_name : ""), kind_(kind), type_name_(type_name ? type_name : "")
{
}
