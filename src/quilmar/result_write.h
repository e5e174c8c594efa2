// Finishing the average and writing it in the format chosen.
#pragma once

#include <cstdint>

#include "quilmar/output_choice.h"
#include "tga/tga_write.h"

// Finishes the average of the frames counted (at least one), filters it as
// the option flags ask and writes it to `path` in choice's format, by
// result_write's temporary, flush and rename; stops the pool's bands once
// they are no longer needed, unless `keep_bands` (more results follow);
// `regular_only` as canvasUnload takes it. Returns 1, or 0 with *failure
// filled.
int result_finishAndWrite(const char* path, const output_choice& choice, canvas_unload_failure* failure,
                          bool regular_only, bool keep_bands = false);

// result_finishAndWrite up to the result's bytes in its hidden temporary,
// which *pending then holds for result_rename (result_create).
int result_finishAndCreate(const char* path, const output_choice& choice, result_pending* pending,
                           canvas_unload_failure* failure, bool regular_only, bool keep_bands);

// The memory result_finishAndWrite takes beyond the run's buffers, for the
// canvas size, a pool of `bands` bands and whether the result has alpha
// (`alpha`: the most it may take) and is filtered.
std::uint64_t result_writeBytes(const output_choice& choice, bool alpha, bool filtered, int bands);
