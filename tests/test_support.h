#pragma once
#include <gtest/gtest.h>
#include "nuv_stats_internal.h"
