#pragma once
// Response reader and HTTP caller (placeholder).
