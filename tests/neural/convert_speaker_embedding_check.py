#!/usr/bin/env python3
"""Runs the conversion script's steps after the torch load on a checkpoint-like
state dict made from a generated package (with a "module." prefix and the
training-only tensors WeSpeaker saves), so the test can compare the converted
package with the original.

usage: convert_speaker_embedding_check.py SOURCE_PACKAGE OUTPUT_PACKAGE f32|f16
"""
import importlib.util
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from speaker_encoder_reference import read_safetensors  # noqa: E402

spec = importlib.util.spec_from_file_location(
    "convert", os.path.join(here, "..", "..", "scripts", "convert-speaker-embedding.py"))
convert = importlib.util.module_from_spec(spec)
spec.loader.exec_module(convert)

source, output, dtype = sys.argv[1:4]
tensors, _ = read_safetensors(os.path.join(source, "model.safetensors"))
checkpoint = {"module." + name: value for name, value in tensors.items()}
checkpoint["module.bn1.num_batches_tracked"] = np.array(7.0)
checkpoint["module.projection.weight"] = np.zeros((3, 256))
cleaned = convert.clean_state_dict(checkpoint)
metadata = convert.describe(cleaned)
os.makedirs(output, exist_ok=True)
convert.write_safetensors(os.path.join(output, "model.safetensors"), cleaned, metadata,
                          np.float16 if dtype == "f16" else np.float32)
