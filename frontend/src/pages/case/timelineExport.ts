// The master timeline leaves the page as a file: the PDF is typeset from the
// SVG the page shows, the Word document carries a PNG of it drawn here.

// Twice the canvas size, so the printed picture stays sharp.
export const PNG_SCALE = 2;

// The canvas size the SVG declares on its root, else none.
export function svgCanvasSize(svg: string): { width: number; height: number } | null {
  const m = /<svg[^>]*?width="([\d.]+)"[^>]*?height="([\d.]+)"/.exec(svg);
  if (!m) return null;
  const width = Number(m[1]);
  const height = Number(m[2]);
  return width > 0 && height > 0 ? { width, height } : null;
}

// The PNG bytes of the SVG, as standard Base64 without the data-URL head.
export async function svgToPngBase64(svg: string): Promise<string> {
  const url = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
  try {
    const image = new Image();
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error('无法把图形转成图片'));
      image.src = url;
    });
    const size = svgCanvasSize(svg) ?? { width: image.naturalWidth, height: image.naturalHeight };
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(size.width * PNG_SCALE));
    canvas.height = Math.max(1, Math.round(size.height * PNG_SCALE));
    const context = canvas.getContext('2d');
    if (!context) throw new Error('无法把图形转成图片');
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
  } finally {
    URL.revokeObjectURL(url);
  }
}
