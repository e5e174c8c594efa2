#include "quilmar/frame_run.h"

#include <cstdio>
#include <cstring>

#include "filters/post_filters.h"
#include "platform/band_workers.h"
#include "quilmar/accumulate.h"
#include "quilmar/image_load.h"
#include "quilmar/options.h"
#include "tga/tga_info.h"
#include "tga/tga_write.h"

int frames;
float alpha;

int process(const frame_list& names)
{
    frames = int(names.size());
    alpha = float(1.0 / double(frames));
    std::printf(" frames %d alpha %f\n", frames, alpha);

    bands_start(bands_choose(canvas_pixels(), canvas_tgah.Height));
    int no = 0;
    float totalAlpha = 0;
    for (const char* name : names) {
        no++;
        std::printf("%4d %12s ", no, tga_printableName(name).c_str());
        if (imageLoad(name, into_sums)) {
            std::printf("loaded... ");
            imageAverage();
            std::printf("average... ");
        } else {
            std::printf("Skip! (FORMAT IS NOT THE SAME)\n");
        }
        totalAlpha += alpha;
        std::printf("(%f)\n", totalAlpha);
    }
    std::printf("\n%d files.\n\n", no);

    if (frames_averaged() == 0) {
        bands_stop();
        std::printf("No frame was averaged: quilmar.tga was not written.\n");
        return 1;
    }
    canvasFinish();
    bands_stop();
    post_filterStage(arg_bilinear, arg_trilinear, arg_gray);
    if (!canvasUnload("quilmar.tga")) {
        if (canvasUnload_inPlace)
            std::printf("\nquilmar.tga is in place, but its directory was not flushed to disk: %s.\n",
                        std::strerror(canvasUnload_errno));
        else
            std::printf("\nquilmar.tga was not written: %s.\n", std::strerror(canvasUnload_errno));
        return 1;
    }
    std::printf("\nQUILMAR.TGA created.\n");
    return 0;
}
