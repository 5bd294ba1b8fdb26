// A program that only waits until it is killed, whatever its arguments.
// Tests copy it under the helpers' names (client, vpn, v2ray) so the
// process snapshot sees programs of those names.

#include <unistd.h>

int main() {
  for (;;) ::pause();
}
