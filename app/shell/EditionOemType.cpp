/*
 * Maps an edition to its variant byte; editions may share one, as 43 and 44 do, and unlisted ones
 * get 0.
 */
#include "EditionOemType.h"

int8_t editionOemType(int edition)
{
    switch (edition) {
    case 1: return 3;
    case 8: return 2;
    case 9: return 4;
    case 11: return 6;
    case 20: return 7;
    case 21: return 4;
    case 24: return 1;
    case 28: return 8;
    case 42: return 7;
    case 43:
    case 44: return 11;
    case 53: return 15;
    default: return 0;
    }
}
