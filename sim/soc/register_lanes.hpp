#pragma once
// The byte-lane helpers live with the bus; this name stays for the models that still include it.
#include "bus/register_lanes.hpp"
