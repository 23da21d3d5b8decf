/*
 * Keeps a task's identity, with null names stored as empty text, and shuts its callback link.
 */
#include "base_instance.h"

#include "tasks/task_link.h"

base_instance::base_instance(CWZDevice* device, int kind, const char* type_name, const char* log_name)
    : device_(device), log_name_(log_name ? log_name : ""), kind_(kind), type_name_(type_name ? type_name : "")
{
}

void base_instance::shut() { jtapi::task_link::shut(link_); }
