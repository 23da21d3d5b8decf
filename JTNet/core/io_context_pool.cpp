/*
 * Forwards to the pool singleton, where a repeated start or stop changes nothing.
 */
#include "io_context_pool.h"

int wz_net_init(void*)
{
    wz::net_context_pool::instance().start();
    return 0;
}

int wz_net_uninit(void*)
{
    wz::net_context_pool::instance().stop();
    return 0;
}
