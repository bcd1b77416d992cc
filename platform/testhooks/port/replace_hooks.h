// Test-only access to the file replacement's internals: only test targets see
// this folder (target port_testhooks), so the product's headers show the product.
#pragma once

namespace port::testhooks {

// While set, a replacement takes the way of a filesystem without unnamed
// files: a named new file, locked while in use.
void SetNoUnnamedFiles(bool bNone);

}  // namespace port::testhooks
