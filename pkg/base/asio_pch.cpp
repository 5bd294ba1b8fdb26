// Anchor for the shared precompiled Asio/Beast header.
