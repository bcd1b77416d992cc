// Test-only access to the port layer's http internals: only test targets see
// this folder (target port_testhooks), so the product's headers show the product.
#pragma once
