#pragma once
// wirelace encrypts with the very methods of knockgate: one implementation,
// and an instance made for a knock is handed to a connection as it is.

#include "pkg/knockgate/encrypt/encrypt.hpp"
