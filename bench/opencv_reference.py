#!/usr/bin/env python3
"""OpenCV's decode, Gaussian blur, Canny and Hough lines on one JPEG, timed as the
reference for the agent's find_angles (bench/image_analysis.cpp runs this after its own
figures, on the same JPEGs). Canny gets the agent's thresholds: 1 % and 18 % of the
largest L2 gradient magnitude of the smoothed picture (Sobel 3x3), with the L2 gradient;
a run with fixed thresholds 20 and 120 is shown beside it, since Canny's time depends on
how many pixels pass the weak threshold.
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


def largest_magnitude(smoothed):
    dx = cv2.Sobel(smoothed, cv2.CV_16S, 1, 0, ksize=3, borderType=cv2.BORDER_REPLICATE).astype(np.int32)
    dy = cv2.Sobel(smoothed, cv2.CV_16S, 0, 1, ksize=3, borderType=cv2.BORDER_REPLICATE).astype(np.int32)
    return float(np.sqrt((dx * dx + dy * dy).max()))


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    cv2.setNumThreads(1)  # the agent's analysis runs on one thread
    data = np.fromfile(path, dtype=np.uint8)
    decode_ms, grey = best_ms(lambda: cv2.imdecode(data, cv2.IMREAD_GRAYSCALE), runs)
    # Same smoothing as the agent's: sigma 2, 13 taps, border repeated.
    blur_ms, smoothed = best_ms(
        lambda: cv2.GaussianBlur(grey, (13, 13), 2.0, borderType=cv2.BORDER_REPLICATE), runs)
    largest = largest_magnitude(smoothed)
    weak, strong = 0.01 * largest, 0.18 * largest
    canny_ms, edges = best_ms(lambda: cv2.Canny(smoothed, weak, strong, L2gradient=True), runs)
    fixed_ms, fixed = best_ms(lambda: cv2.Canny(smoothed, 20, 120, L2gradient=True), runs)
    # One-degree steps over half a turn (OpenCV folds the other half into negative rho).
    hough_ms, lines = best_ms(lambda: cv2.HoughLines(edges, 1, np.pi / 180, 68), runs)
    total = decode_ms + blur_ms + canny_ms + hough_ms
    print(f"  opencv {cv2.__version__}, one thread, best of {runs}")
    print(f"  decode        {decode_ms:8.2f} ms")
    print(f"  gaussian blur {blur_ms:8.2f} ms")
    print(f"  canny         {canny_ms:8.2f} ms  ({int(np.count_nonzero(edges))} edge pixels;"
          f" thresholds {weak:.1f} and {strong:.1f})")
    print(f"  canny 20/120  {fixed_ms:8.2f} ms  ({int(np.count_nonzero(fixed))} edge pixels)")
    print(f"  hough lines   {hough_ms:8.2f} ms  ({0 if lines is None else len(lines)} lines)")
    print(f"  total         {total:8.2f} ms  (decode, blur, canny, hough lines)")
    print(f"  with 20/120   {total - canny_ms + fixed_ms:8.2f} ms")


if __name__ == "__main__":
    main()
