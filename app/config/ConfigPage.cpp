/*
 * Defines the page's virtual destructor out of line.
 */
#include "ConfigPage.h"

ConfigPage::~ConfigPage() = default;
