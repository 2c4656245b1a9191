/* libvorbis encoder settings beyond its public interface; see encodertuning.c. */
#pragma once

#include <vorbis/codec.h>

#ifdef __cplusplus
extern "C"
{
#endif

    /* vorbis_encode_init_vbr, with the encoder's masking curves lowered by maskDropDb. */
    int samplegen_encode_setup (vorbis_info* info, int channels, long rate, float quality, float maskDropDb);

    /* After vorbis_analysis_init: code the spectrum as it is, without the encoder's
 * per-line scaling by the noise mask. */
    void samplegen_plain_spectrum (vorbis_dsp_state* dsp);

#ifdef __cplusplus
}
#endif
