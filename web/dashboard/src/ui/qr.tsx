// A QR code of a text, drawn on a canvas in the page so nothing is fetched to show it.

import qrcode from "qrcode-generator";
import { useEffect, useRef } from "preact/hooks";

export function QRCode({ text, label }: { text: string; label: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const scale = 5;
  const quiet = 4;
  const qr = qrcode(0, "M");
  qr.addData(text);
  qr.make();
  const modules = qr.getModuleCount();
  const size = (modules + 2 * quiet) * scale;
  useEffect(() => {
    const ctx = ref.current!.getContext("2d")!;
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, size, size);
    ctx.fillStyle = "#000";
    for (let r = 0; r < modules; r++) {
      for (let c = 0; c < modules; c++) {
        if (qr.isDark(r, c)) {
          ctx.fillRect((c + quiet) * scale, (r + quiet) * scale, scale, scale);
        }
      }
    }
  }, [text]);
  return <canvas ref={ref} class="qr" width={size} height={size} role="img" aria-label={label} />;
}
