#!/usr/bin/env python3
"""OpenCV's Canny and Hough lines on one JPEG, timed as the reference for the agent's own
edge detector and line search (bench/image_analysis.cpp runs this after its own figures).
Usage: opencv_reference.py picture.jpg [runs]"""
import sys
import time

try:
    import cv2
    import numpy as np
except ImportError:
    print("OpenCV reference skipped: python3-opencv is not installed")
    sys.exit(0)


def best_ms(function, runs):
    best = float("inf")
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = function()
        best = min(best, (time.perf_counter() - start) * 1000.0)
    return best, result


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    cv2.setNumThreads(1)  # the agent's analysis runs on one thread
    data = np.fromfile(path, dtype=np.uint8)
    decode_ms, grey = best_ms(lambda: cv2.imdecode(data, cv2.IMREAD_GRAYSCALE), runs)
    # Same smoothing as ours: sigma 2, 13 taps.
    blur_ms, smoothed = best_ms(lambda: cv2.GaussianBlur(grey, (13, 13), 2.0), runs)
    canny_ms, edges = best_ms(lambda: cv2.Canny(smoothed, 20, 120), runs)
    # One-degree steps over half a turn (OpenCV folds the other half into negative rho).
    hough_ms, lines = best_ms(lambda: cv2.HoughLines(edges, 1, np.pi / 180, 68), runs)
    total = decode_ms + blur_ms + canny_ms + hough_ms
    print(f"  opencv {cv2.__version__}, one thread, best of {runs}")
    print(f"  decode        {decode_ms:8.2f} ms")
    print(f"  gaussian blur {blur_ms:8.2f} ms")
    print(f"  canny         {canny_ms:8.2f} ms  ({int(np.count_nonzero(edges))} edge pixels)")
    print(f"  hough lines   {hough_ms:8.2f} ms  ({0 if lines is None else len(lines)} lines)")
    print(f"  total         {total:8.2f} ms")


if __name__ == "__main__":
    main()
